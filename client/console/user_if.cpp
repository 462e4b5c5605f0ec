/*
 * Turns the menu, the user list and received text into console output. Apart from the fixed menu,
 * each method builds its whole text in a local string before a single writeAll, and the two that
 * take a length bound it through textOf.
 */
#include "client/console/user_if.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client/net/client_info.h"
#include "protocol/text_format.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// textOf: at most len bytes of data, ending early at a zero byte.
std::string textOf(const char* data, int len) {
  if (data == nullptr || len <= 0) return std::string();
  // strnlen stops at len, so data needs no terminating zero: with len 5, "ab\0cd" gives "ab" and
  // "hello" gives all five bytes.
  return std::string(data, strnlen(data, static_cast<std::size_t>(len)));
}

}  // namespace

int UserIf::mainMenu() {
  writeAll(stdout,
           "ORVEX: SECURE VIDEO CONFERENCING SYSTEM\n"
           "---------------------------------------\n"
           "0. EXIT\n"
           "1. List Active Users\n"
           "\n",
           true);
  return 1;
}

int UserIf::showUser(const ClientInfo* list, int /*count*/) {
  std::string out = "List of Active users:\n0. EXIT\n";
  // Counts rows and is independent of the ids: users 7 and 9 (bob) show as "1. 7" and "2. 9
  // (bob)".
  int n = 1;
  // get() only borrows each next node, so the list must stay unchanged during the walk.
  for (const ClientInfo* node = list; node != nullptr; node = node->next.get()) {
    // The name is already reduced to printable characters.
    if (node->name.empty()) {
      appendf(out, "%d. %d\n", n++, node->id);
    } else {
      appendf(out, "%d. %d (%s)\n", n++, node->id, node->name.c_str());
    }
  }
  out += "Select the client to begin connection\n\n";
  writeAll(stdout, out, true);
  return 1;
}

int UserIf::display(const char* text) {
  // A null text becomes an empty line, since a std::string must not be built from a null pointer.
  std::string out = text != nullptr ? text : "";
  out += '\n';
  writeAll(stdout, out, true);
  return 1;
}

int UserIf::chat(const ClientInfo& info, const unsigned char* data, int len) {
  std::string out;
  appendf(out, "%d\t: ", info.id);
  out += textOf(reinterpret_cast<const char*>(data), len);
  out += '\n';
  writeAll(stdout, out, true);
  return 1;
}

int UserIf::message(const char* text, int len) {
  // Null text or a len of 0 or less still prints an empty line.
  std::string out = textOf(text, len);
  out += '\n';
  writeAll(stdout, out, true);
  return 1;
}

}  // namespace orvex
