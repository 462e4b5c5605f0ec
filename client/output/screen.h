// Screen: where the Client puts the lines meant for the person: what it
// says, its notices about a call's protection, and the lines received. The
// program hands the Client the terminal's (terminalScreen, the functions of
// client_output.h under ORVEX_TRACE); a test hands it one that records.
//
// Threads: the main thread and the listener both call it; an implementation
// takes each call as one whole text.
#pragma once

#include <string>

namespace orvex {

class Screen {
 public:
  virtual ~Screen() = default;
  // say: a text for the person, its newline included.
  virtual void say(const std::string& text) = 0;
  // notice: one of the program's own lines about a call's protection,
  // without its newline.
  virtual void notice(const std::string& line) = 0;
  // received: a line a peer said (as it came), from sender (made safe).
  virtual void received(const std::string& sender, const std::string& text) = 0;
};

// terminalScreen: the process's own, through client_output.h.
Screen& terminalScreen();

}  // namespace orvex
