// The commands of the chat: a line that begins with '/' is a command, not
// text for the peer. "//" at the start of a line sends the rest of it from
// its second '/', so that a line beginning with '/' can still be said.
#pragma once

#include <cstddef>
#include <string>

namespace orvex {

enum class ChatCommand {
  kSend,     // text for the peer: the line from ChatLine::textOffset on
  kHangUp,   // "/hangup": end the call
  kHelp,     // "/help": list the commands
  kInvite,   // "/invite <id or name>": ask someone into the conference
  kMembers,  // "/members": who is in the conference
  kUnknown,  // any other line that begins with one '/': the help, nothing sent
};

struct ChatLine {
  ChatCommand command = ChatCommand::kSend;
  std::size_t textOffset = 0;  // kSend: where the text to send begins
  std::string argument;        // kInvite: the id or name, without blanks around it
};

// parseChatLine: what a line of the chat asks for. line is one piece as the
// console reads it (its newline included when it had one), NUL-terminated.
// atLineStart is false for the second and later pieces of a line too long
// to be read at once: they are text whatever they begin with. A command is
// its word alone on the line (for /invite followed by what it takes); blanks
// and the line end after it are allowed.
ChatLine parseChatLine(const char* line, bool atLineStart);

// chatHelp: the list of commands, several lines, the last ending in a
// newline.
const char* chatHelp();

}  // namespace orvex
