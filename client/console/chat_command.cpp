/*
 * Sorts one piece of chat input into text to send or a command, and holds the help text.
 * parseChatLine settles the plain text cases first, then compares the whole trimmed line with each
 * command word, so "/help me" matches none and counts as unknown.
 */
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
  // The default result sends from offset 0. An empty line ends up here too, since its first
  // character is the zero byte.
  if (line == nullptr || !atLineStart || line[0] != '/') return parsed;
  if (line[1] == '/') {
    // "//text" goes out as "/text".
    parsed.textOffset = 1;
    return parsed;
  }
  const std::string_view word = commandWord(line);
  if (word == "/hangup") {
    parsed.command = ChatCommand::kHangUp;
  } else if (word == "/help") {
    parsed.command = ChatCommand::kHelp;
  } else if (word == "/members") {
    parsed.command = ChatCommand::kMembers;
  } else if (word.substr(0, 8) == "/invite " || word.substr(0, 8) == "/invite\t") {
    std::string_view arg = word.substr(8);
    while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t')) arg.remove_prefix(1);
    parsed.command = arg.empty() ? ChatCommand::kUnknown : ChatCommand::kInvite;
    parsed.argument = std::string(arg);
  } else {
    // A bare "/invite " lands here as well: commandWord has cut its blank, so the eight-character
    // prefix no longer matches.
    parsed.command = ChatCommand::kUnknown;
  }
  return parsed;
}

const char* chatHelp() {
  return "Commands in a call:\n"
         "  /hangup   end the call (or leave the conference) and go back to the menu\n"
         "            (end of input does the same)\n"
         "  /invite X ask user X (an id or a name) into an authenticated call, which\n"
         "            becomes a conference\n"
         "  /members  list the members of the conference, with its code\n"
         "  /help     show this list\n"
         "  //text    send a line that begins with /text\n";
}

}  // namespace orvex
