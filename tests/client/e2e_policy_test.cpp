// The end-to-end policy as tables: the settings, the decision for a call
// from what the two ends said and what known_peers holds, the decision after
// the handshake, and the lines the user sees.
#include "client/e2e_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

Setting unset() { return {}; }
Setting value(const std::string& v) { return {SettingStatus::kOk, v}; }
// Carries no text, so the error a row looks for has to come from the status alone, such as
// "ORVEX_E2E_FILE" for the mode.
Setting fileError() { return {SettingStatus::kFileError, {}}; }

// An empty part is found in every text, so a row with "" has to be handled before this is called
// or it would check nothing.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A warning is one line that starts with "WARNING: ".
void expectWarning(const std::string& w) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(w.rfind("WARNING: ", 0), 0u) << w;
  EXPECT_EQ(w.find('\n'), std::string::npos) << w;
}

// The CA file falls back from the peer CA to the server's CA and then to "ca.crt". Without a
// shared key the mode becomes kRequired even when preferred was asked for, and a note tells the
// user so.
TEST(E2ePolicy, SettingsTable) {
  struct Row {
    const char* name;
    Setting e2e, peerCa, ca;
    bool sharedKey;
    bool ok;
    // mode and caFile are compared only when ok is true; in the failing rows their values have no
    // effect.
    E2eMode mode;
    std::string caFile;
    std::string part;  // of the error or the note
  };
  // Mode names match exactly: "Required" with a capital is an error, so a slip in typing cannot
  // quietly leave a client in preferred mode.
  const Row rows[] = {
      {"defaults", unset(), unset(), unset(), true, true, E2eMode::kPreferred, "ca.crt", ""},
      {"empty is the default", value(""), unset(), unset(), true, true, E2eMode::kPreferred, "ca.crt", ""},
      {"preferred", value("preferred"), unset(), unset(), true, true, E2eMode::kPreferred, "ca.crt", ""},
      {"required", value("required"), unset(), unset(), true, true, E2eMode::kRequired, "ca.crt", ""},
      {"no shared key", unset(), unset(), unset(), false, true, E2eMode::kRequired, "ca.crt",
       "ORVEX_SHARED_KEY"},
      {"no shared key, preferred asked", value("preferred"), unset(), unset(), false, true,
       E2eMode::kRequired, "ca.crt", "ORVEX_SHARED_KEY"},
      {"no shared key, required", value("required"), unset(), unset(), false, true, E2eMode::kRequired,
       "ca.crt", ""},
      {"unknown mode", value("Required"), unset(), unset(), true, false, E2eMode::kPreferred, "",
       "ORVEX_E2E"},
      {"mode file unreadable", fileError(), unset(), unset(), true, false, E2eMode::kPreferred, "",
       "ORVEX_E2E_FILE"},
      {"CA file of the server", unset(), unset(), value("/etc/orvex/ca.crt"), true, true,
       E2eMode::kPreferred, "/etc/orvex/ca.crt", ""},
      {"peer CA of its own", unset(), value("peers.crt"), value("/etc/orvex/ca.crt"), true, true,
       E2eMode::kPreferred, "peers.crt", ""},
      {"peer CA file unreadable", unset(), fileError(), unset(), true, false, E2eMode::kPreferred, "",
       "ORVEX_PEER_CA_FILE_FILE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const E2eSettingsResult r = e2eSettingsFrom(row.e2e, row.peerCa, row.ca, row.sharedKey);
    ASSERT_EQ(r.ok, row.ok) << r.error;
    if (!row.ok) {
      EXPECT_TRUE(has(r.error, row.part)) << r.error;
      continue;
    }
    EXPECT_EQ(r.settings.mode, row.mode);
    EXPECT_EQ(r.settings.peerCaFile, row.caFile);
    // An empty part demands silence. "no shared key, required" gets no note because the result is
    // the mode that was asked for.
    if (row.part.empty()) {
      EXPECT_TRUE(r.note.empty()) << r.note;
    } else {
      EXPECT_TRUE(has(r.note, row.part)) << r.note;
    }
  }
}

// Taking the offer settles the call in each pin state listed. Without it, a pinned peer or an
// unreadable known_peers means refusal even in preferred mode; only for an unpinned peer does the
// mode decide, preferred going on in the older mode and required refusing.
TEST(E2ePolicy, CallDecisionTable) {
  struct Row {
    const char* name;
    bool tookOffer;
    PinState pin;
    E2eMode mode;
    // Does not change the plan between rows that differ only here; it picks the words, "took no
    // offer" for the caller and "made no offer" for the callee.
    bool asCaller;
    CallPlan plan;
    std::string part;  // of the warning
  };
  const Row rows[] = {
      {"offer taken", true, PinState::kNotPinned, E2eMode::kPreferred, true, CallPlan::kAuthenticated, ""},
      {"offer taken, pinned", true, PinState::kPinned, E2eMode::kRequired, true,
       CallPlan::kAuthenticated, ""},
      {"offer taken, known_peers unreadable", true, PinState::kUnreadable, E2eMode::kPreferred, false,
       CallPlan::kAuthenticated, ""},
      {"older peer, preferred, caller", false, PinState::kNotPinned, E2eMode::kPreferred, true,
       CallPlan::kOlderMode, "took no offer"},
      {"older peer, preferred, callee", false, PinState::kNotPinned, E2eMode::kPreferred, false,
       CallPlan::kOlderMode, "made no offer"},
      {"older peer, required", false, PinState::kNotPinned, E2eMode::kRequired, true, CallPlan::kRefuse,
       "ORVEX_E2E is required"},
      {"older peer, required, callee", false, PinState::kNotPinned, E2eMode::kRequired, false,
       CallPlan::kRefuse, "made no offer"},
      {"pinned peer downgraded, preferred", false, PinState::kPinned, E2eMode::kPreferred, true,
       CallPlan::kRefuse, "remove its line from known_peers"},
      {"pinned peer downgraded, callee", false, PinState::kPinned, E2eMode::kPreferred, false,
       CallPlan::kRefuse, "downgrading"},
      {"known_peers unreadable", false, PinState::kUnreadable, E2eMode::kPreferred, true,
       CallPlan::kRefuse, "known_peers cannot be read"},
  };
  const E2ePeer peer{7, "bob"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CallDecision d = decideCall(row.tookOffer, row.pin, row.mode, row.asCaller, peer);
    EXPECT_EQ(d.plan, row.plan);
    // An authenticated call gives no warning, even with known_peers unreadable. The loop must move
    // on here, since expectWarning fails on an empty text.
    if (row.plan == CallPlan::kAuthenticated) {
      EXPECT_TRUE(d.warning.empty());
      continue;
    }
    expectWarning(d.warning);
    EXPECT_TRUE(has(d.warning, "client#7 (bob)")) << d.warning;
    EXPECT_TRUE(has(d.warning, row.part)) << d.warning;
    // A call that goes on unprotected end to end must name the setting that would have stopped it;
    // a refused one must say that it was refused.
    if (row.plan == CallPlan::kOlderMode) {
      EXPECT_TRUE(has(d.warning, "not authenticated end to end")) << d.warning;
      EXPECT_TRUE(has(d.warning, "ORVEX_E2E=required")) << d.warning;
    } else {
      EXPECT_TRUE(has(d.warning, "refused")) << d.warning;
    }
  }
}

// Of these verdicts only the first contact both accepts and pins. A match is accepted silently
// with nothing to write, and for a changed key pinNow stays false, so the new key cannot replace
// the pin it failed against.
TEST(E2ePolicy, PinDecisionTable) {
  struct Row {
    const char* name;
    PinVerdict verdict;
    bool accept;
    bool pinNow;
    std::string part;
  };
  const Row rows[] = {
      {"matches", {PinCheck::kMatches, ""}, true, false, ""},
      {"first contact", {PinCheck::kFirstContact, ""}, true, true, "pinned in known_peers"},
      {"changed key", {PinCheck::kChanged, ""}, false, false, "remove its line from known_peers"},
      {"unreadable", {PinCheck::kUnreadable, "known_peers line 3 cannot be read"}, false, false,
       "line 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PinDecision d = decidePin(row.verdict, "bob", "known_peers");
    EXPECT_EQ(d.accept, row.accept);
    EXPECT_EQ(d.pinNow, row.pinNow);
    if (row.part.empty()) {
      EXPECT_TRUE(d.text.empty()) << d.text;
      continue;
    }
    EXPECT_TRUE(has(d.text, row.part)) << d.text;
    EXPECT_EQ(d.text.find('\n'), std::string::npos);
    // The first contact also has a text, but it is news and not a warning, so the prefix is
    // demanded only of refusals.
    if (!row.accept) expectWarning(d.text);
  }
}

TEST(E2ePolicy, LinesTheUserSees) {
  EXPECT_STREQ(kAuthenticatedModeLine, "CLIENT::Listener:: keystream: authenticated");
  EXPECT_EQ(peerLine("bob", "ORVEX Development CA", "MZXW6YTB"),
            "Peer: bob (verified by ORVEX Development CA), code: MZXW-6YTB");
  // Certificate names reach the screen printable and at most 64 characters.
  const std::string hostile = "bob\x1b[2J\n" + std::string(100, 'x');
  const std::string line = peerLine(hostile, "CA\r", "AAAAAAAA");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // Each unprintable byte becomes one '?', so the length stays the same: "bob?[2J?" is 8
  // characters, which leaves room for 56 of the 100 x's before the limit of 64. The CA name goes
  // through the same replacement.
  EXPECT_EQ(line, "Peer: bob?[2J?" + std::string(56, 'x') + " (verified by CA?), code: AAAA-AAAA");

  const std::string ended = channelEndedWarning({3, "bob"}, "a record failed its check");
  expectWarning(ended);
  EXPECT_TRUE(has(ended, "client#3 (bob)")) << ended;
  EXPECT_TRUE(has(ended, "a record failed its check")) << ended;
  expectWarning(pinFailedWarning("bob", "known_peers cannot be replaced"));
  // With no name the label is the number alone, without empty brackets.
  EXPECT_EQ(peerLabel({9, ""}), "client#9");
  EXPECT_EQ(peerLabel({9, "a\tb"}), "client#9 (a?b)");
}

}  // namespace
}  // namespace orvex
