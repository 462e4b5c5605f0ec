#include "client/console/chat_command.h"

#include <string_view>

namespace orvex {

namespace {

// commandWord: the line without the blanks and line end that follow the
// word.
std::string_view commandWord(const char* line) {
  std::string_view word(line);
  while (!word.empty()) {
    const char c = word.back();
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') break;
    word.remove_suffix(1);
  }
  return word;
}

}  // namespace

ChatLine parseChatLine(const char* line, bool atLineStart) {
  ChatLine parsed;
  if (line == nullptr || !atLineStart || line[0] != '/') return parsed;
  if (line[1] == '/') {
    parsed.textOffset = 1;
    return parsed;
  }
  const std::string_view word = commandWord(line);
  if (word == "/hangup") {
    parsed.command = ChatCommand::kHangUp;
  } else if (word == "/help") {
    parsed.command = ChatCommand::kHelp;
  } else {
    parsed.command = ChatCommand::kUnknown;
  }
  return parsed;
}

const char* chatHelp() {
  return "Commands in a call:\n"
         "  /hangup   end the call and go back to the menu (end of input does the same)\n"
         "  /help     show this list\n"
         "  //text    send a line that begins with /text\n";
}

}  // namespace orvex
