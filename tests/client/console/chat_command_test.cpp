// The chat's commands: which lines are commands, which are text, and what
// text a line sends.
#include "client/console/chat_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

using C = ChatCommand;

// parseChatLine gives a command and textOffset, where the text to send begins. A doubled slash
// moves the offset to 1, which drops the first slash; other text begins at 0. Blanks, CR and
// newline after a command are ignored, but another word makes it unknown.
TEST(ChatCommandTest, LinesAreCommandsOnlyAtTheStartOfALine) {
  struct Row {
    const char* name;
    std::string line;
    bool atLineStart;
    C command;
    std::string sent;  // kSend: the text that goes to the peer
  };
  const std::vector<Row> rows = {
      {"plain text", "hello\n", true, C::kSend, "hello\n"},
      {"empty line", "\n", true, C::kSend, "\n"},
      {"hang up", "/hangup\n", true, C::kHangUp, ""},
      {"hang up without newline", "/hangup", true, C::kHangUp, ""},
      {"hang up with blanks and CR", "/hangup \t\r\n", true, C::kHangUp, ""},
      {"help", "/help\n", true, C::kHelp, ""},
      {"doubled slash sends one", "//hangup\n", true, C::kSend, "/hangup\n"},
      {"doubled slash alone", "//\n", true, C::kSend, "/\n"},
      {"tripled slash keeps two", "///x\n", true, C::kSend, "//x\n"},
      {"unknown word", "/hangpu\n", true, C::kUnknown, ""},
      {"command with more words", "/hangup now\n", true, C::kUnknown, ""},
      {"command in capitals", "/HANGUP\n", true, C::kUnknown, ""},
      {"slash alone", "/\n", true, C::kUnknown, ""},
      {"blank before the slash", " /hangup\n", true, C::kSend, " /hangup\n"},
      {"slash inside", "a/hangup\n", true, C::kSend, "a/hangup\n"},
      {"rest of a long line", "/hangup\n", false, C::kSend, "/hangup\n"},
      {"rest of a long line, doubled", "//x\n", false, C::kSend, "//x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // atLineStart is false for a later piece of a long line: a piece that happens to begin with
    // /hangup must go out as text, and a doubled slash there keeps both.
    const ChatLine parsed = parseChatLine(row.line.c_str(), row.atLineStart);
    EXPECT_EQ(parsed.command, row.command);
    // The offset is checked for text alone, as a command has nothing to send.
    if (row.command == C::kSend) {
      EXPECT_EQ(row.line.substr(parsed.textOffset), row.sent);
    }
  }
  // A null line is taken as text, not as a command.
  EXPECT_EQ(parseChatLine(nullptr, true).command, C::kSend);
}

TEST(ChatCommandTest, HelpNamesEveryCommand) {
  const std::string help = chatHelp();
  // The words are listed by hand, so a new command must be added here for the test to cover it.
  for (const char* word : {"/hangup", "/help", "//"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace orvex
