// UserIf: the console's output side, the menu, the user list and received
// chat text, all on standard output. It holds no state, so the main thread
// and the listener thread may both use it; each operation writes its lines in
// one call, so lines of the two threads never mix inside a line.
#pragma once

#include <cstddef>

namespace orvex {

struct ClientInfo;

class UserIf {
 public:
  // mainMenu: the banner, "0. EXIT", "1. List Active Users" and an empty
  // line. Always 1.
  int mainMenu();

  // showUser: the active users, numbered from 1, each with its name in
  // brackets when it has one, with the exit entry and the prompt. count is
  // not used. Always 1.
  int showUser(const ClientInfo* list, int count);

  // display: the text and a newline. Always 1.
  int display(const char* text);

  // chat: info's id, "\t: ", at most len bytes of data (ending early at a
  // zero byte) and a newline. Always 1.
  int chat(const ClientInfo& info, const unsigned char* data, int len);

  // message: at most len bytes of text (ending early at a zero byte) and a
  // newline. Always 1.
  int message(const char* text, int len);
};

}  // namespace orvex
