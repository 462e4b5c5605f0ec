// The one gate for foreign text: every string that came from the network, a
// certificate or a file this program did not write passes through
// foreignText before it reaches a screen, a log, a trace or the journal.
//
// What comes out can never be taken for the program's own words or act on a
// terminal: printable ASCII and valid UTF-8 of printable characters stay as
// they are (so "Zoé" shows as "Zoé"); everything else is written visibly as
// an escape:
//   \\                a backslash, so that an escape cannot be forged
//   \n \r \t          line feed, carriage return, tab
//   \xHH              any other byte below 0x20, DEL, and every byte that is
//                     not part of a valid UTF-8 sequence (overlong forms,
//                     surrogates and values past U+10FFFF included)
//   \u{HHHH}          a valid character that controls a terminal or the
//                     direction or visibility of text: C1 controls
//                     (U+0080-U+009F), bidirectional marks and overrides,
//                     zero-width characters, line and paragraph separators,
//                     the byte-order mark and the interlinear annotations
// So the output is one line of text, whatever the input held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// kNoLimit: foreignText takes the whole text.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// foreignText: text made safe to show, as above. With maxBytes, at most that
// many bytes of the input are taken, never ending inside a valid character;
// a text that was cut ends in "..." so that the reader sees it.
std::string foreignText(std::string_view text, std::size_t maxBytes = kNoLimit);

// appendForeign: the same, appended to out (one allocation for a trace line).
void appendForeign(std::string& out, std::string_view text, std::size_t maxBytes = kNoLimit);

// utf8SequenceLength: the length of the valid UTF-8 sequence at the start of
// s (1 for printable ASCII and for any other byte below 0x80), 0 when s does
// not start with one; cp receives the character.
std::size_t utf8SequenceLength(std::string_view s, char32_t& cp);

// utf8Prefix: the longest prefix of text of at most maxBytes bytes that does
// not end inside a valid UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace orvex
