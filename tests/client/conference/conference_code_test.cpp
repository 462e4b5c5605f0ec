// The conference's code: one for one set of certificates in one conference,
// whatever order the members came in, and another for anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/conference/sender_keys.h"
#include "tests/client/conference/conference_test_support.h"

namespace orvex {
namespace {

using test::kIdentity;

bool looksLikeACode(const std::string& code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (i != 4 && !((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

TEST(ConferenceCode, SameSetInAnyOrderGivesOneCode) {
  const std::string a("cert-a\0\x01", 8);
  const std::string b = "certificate b";
  const std::string c = "c";
  const std::string code = conferenceCode(kIdentity, {a, b, c});
  EXPECT_TRUE(looksLikeACode(code)) << code;
  EXPECT_EQ(conferenceCode(kIdentity, {c, a, b}), code);
  EXPECT_EQ(conferenceCode(kIdentity, {b, c, a}), code);
}

TEST(ConferenceCode, AnotherSetOrIdentityGivesAnotherCode) {
  const std::string a = "cert-a";
  const std::string b = "cert-b";
  const std::string code = conferenceCode(kIdentity, {a, b});
  ConferenceIdentity other = kIdentity;
  other[0] ^= 1;
  const std::vector<std::vector<std::string>> sets = {
      {a},
      {a, b, "cert-c"},
      {a, "cert-B"},
      // The same bytes cut elsewhere: each certificate's length is hashed too.
      {"cert-ac", "ert-b"},
      {a + b},
  };
  for (const auto& set : sets) EXPECT_NE(conferenceCode(kIdentity, set), code) << set.size();
  EXPECT_NE(conferenceCode(other, {a, b}), code);
}

}  // namespace
}  // namespace orvex
