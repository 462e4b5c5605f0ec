// renderOnTerminal: what a terminal shows for a program's output, as a
// person would read it. The bytes are drawn by a real terminal emulator
// (a tmux pane of its own, on a private server socket, ended by its pid),
// so an escape sequence that clears the screen, moves the cursor or erases
// the scrollback takes effect here exactly as on a user's screen. The
// result is the pane's scrollback and visible lines as text.
#pragma once

#include <string>

namespace orvex::testing {

struct TerminalScreen {
  bool ok = false;    // the terminal could be run and drew everything
  std::string text;   // the lines drawn, scrollback first, one '\n' each
  std::string error;  // when !ok: why
};

// renderOnTerminal: bytes as a terminal of cols x rows draws them.
TerminalScreen renderOnTerminal(const std::string& bytes, int cols = 200, int rows = 50);

}  // namespace orvex::testing
