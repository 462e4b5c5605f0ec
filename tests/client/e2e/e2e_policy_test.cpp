// The end-to-end policy as tables: the settings, the decision for a call
// from what the two ends said and what known_peers holds, the decision after
// the handshake, and the lines the user sees.
#include "client/e2e/e2e_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

// Runs the policy functions over rows of fixed input and compares the decisions and user texts
// they return. Three small builders make a Setting in the states the settings table needs: not
// set, set to a value, or failing to be read from its file. The tables follow one call in order:
// settings first, then the plan for the call, the pin decision, and the warnings about checks the
// channel could not make. Texts in the tables are matched by a fragment, while the last test
// compares several display lines in full. The tests share no state, so they can run in any order.
Setting unset() { return {}; }
Setting value(const std::string& v) { return {SettingStatus::kOk, v}; }
Setting fileError() { return {SettingStatus::kFileError, {}}; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A warning is one line that starts with "WARNING: ".
void expectWarning(const std::string& w) {
  // With a start position of 0, rfind can match only at index 0, so this is a prefix test and not
  // a search through the whole text.
  EXPECT_EQ(w.rfind("WARNING: ", 0), 0u) << w;
  EXPECT_EQ(w.find('\n'), std::string::npos) << w;
}

// A row gives five settings and whether a shared key exists, and expects either an error naming
// the variable at fault or a full set of results. Mode values are matched by case: "Required" is
// an error, although "required" is accepted.
TEST(E2ePolicy, SettingsTable) {
  struct Row {
    const char* name;
    // The order is positional: mode, downgrade, peer CA file, the server's CA file, peer CRL file.
    // Swapping two entries still compiles, because they all have the same type.
    E2eSettingInputs in;
    // Without a shared key, "preferred" still succeeds but yields kRequired, with a note that
    // names ORVEX_SHARED_KEY.
    bool sharedKey;
    bool ok;
    E2eMode mode;
    bool downgrade;
    std::string caFile;
    // True only where the peer CA setting itself was given. A path taken from the server's CA
    // setting, or the default ca.crt, leaves it false even though caFile is filled.
    bool caGiven;
    std::string part;  // of the error or the note
  };
  const Setting u = unset();
  const Row rows[] = {
      {"defaults: required", {u, u, u, u, u}, true, true, E2eMode::kRequired, false, "ca.crt", false, ""},
      {"empty is the default", {value(""), u, u, u, u}, true, true, E2eMode::kRequired, false, "ca.crt", false, ""},
      {"preferred says what it allows",
       {value("preferred"), u, u, u, u},
       true,
       true,
       E2eMode::kPreferred,
       false,
       "ca.crt",
       false,
       "until known_peers pins a peer"},
      {"preferred with downgrades allowed",
       {value("preferred"), value("allow"), u, u, u},
       true,
       true,
       E2eMode::kPreferred,
       true,
       "ca.crt",
       false,
       "ORVEX_E2E_DOWNGRADE=allow"},
      {"required", {value("required"), u, u, u, u}, true, true, E2eMode::kRequired, false, "ca.crt", false, ""},
      {"no shared key, preferred asked",
       {value("preferred"), u, u, u, u},
       false,
       true,
       E2eMode::kRequired,
       false,
       "ca.crt",
       false,
       "ORVEX_SHARED_KEY"},
      {"unknown mode", {value("Required"), u, u, u, u}, true, false, E2eMode::kRequired, false, "", false, "ORVEX_E2E"},
      {"unknown downgrade",
       {value("preferred"), value("yes"), u, u, u},
       true,
       false,
       E2eMode::kRequired,
       false,
       "",
       false,
       "ORVEX_E2E_DOWNGRADE"},
      {"mode file unreadable",
       {fileError(), u, u, u, u},
       true,
       false,
       E2eMode::kRequired,
       false,
       "",
       false,
       "ORVEX_E2E_FILE"},
      {"CA file of the server",
       {u, u, u, value("/etc/orvex/ca.crt"), u},
       true,
       true,
       E2eMode::kRequired,
       false,
       "/etc/orvex/ca.crt",
       false,
       ""},
      {"peer CA of its own",
       {u, u, value("peers.crt"), value("/etc/orvex/ca.crt"), u},
       true,
       true,
       E2eMode::kRequired,
       false,
       "peers.crt",
       true,
       ""},
      {"peer CA file unreadable",
       {u, u, fileError(), u, u},
       true,
       false,
       E2eMode::kRequired,
       false,
       "",
       false,
       "ORVEX_PEER_CA_FILE_FILE"},
      {"peer CRL file unreadable",
       {u, u, u, u, fileError()},
       true,
       false,
       E2eMode::kRequired,
       false,
       "",
       false,
       "ORVEX_PEER_CRL_FILE_FILE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const E2eSettingsResult r = e2eSettingsFrom(row.in, row.sharedKey);
    // An assertion that ends the test, so the settings of a result that unexpectedly failed are
    // never compared.
    ASSERT_EQ(r.ok, row.ok) << r.error;
    if (!row.ok) {
      EXPECT_TRUE(has(r.error, row.part)) << r.error;
      // In a failing row the mode, downgrade and CA columns are only fillers; nothing compares
      // them.
      continue;
    }
    EXPECT_EQ(r.settings.mode, row.mode);
    EXPECT_EQ(r.settings.downgradeWithPins, row.downgrade);
    EXPECT_EQ(r.settings.peerCaFile, row.caFile);
    EXPECT_EQ(r.settings.peerCaGiven, row.caGiven);
    // An empty part has to mean that there is no note at all. Passed to has() it would match any
    // text, since an empty string is found at position 0.
    if (row.part.empty()) {
      EXPECT_TRUE(r.note.empty()) << r.note;
    } else {
      EXPECT_TRUE(has(r.note, row.part)) << r.note;
    }
  }
  // The CRL path has no column in the table, so it is checked here on its own.
  const E2eSettingsResult crl = e2eSettingsFrom({u, u, u, u, value("peers.crl")}, true);
  EXPECT_EQ(crl.settings.peerCrlFile, "peers.crl");
}

TEST(E2ePolicy, CallDecisionTable) {
  // pins is known_peers as a whole: the decision never looks at the name
  // the relay gave for the peer, so the same rows hold with any name.
  struct Row {
    const char* name;
    bool tookOffer;
    PinState pins;
    E2eMode mode;
    bool downgrade;
    // Changes the wording and not the plan: with nothing pinned under preferred, the caller reads
    // "took no offer" and the callee "made no offer".
    bool asCaller;
    CallPlan plan;
    std::string part;  // of the warning
  };
  // The rows fix which input wins. A taken offer is authenticated whatever the pins say. Without
  // one, required refuses even with downgrades allowed; preferred goes on if nothing is pinned, or
  // if something is pinned and downgrade is true. An unreadable known_peers refuses even then.
  const Row rows[] = {
      {"offer taken", true, PinState::kNotPinned, E2eMode::kPreferred, false, true, CallPlan::kAuthenticated, ""},
      {"offer taken, pinned", true, PinState::kPinned, E2eMode::kRequired, false, true, CallPlan::kAuthenticated, ""},
      {"offer taken, known_peers unreadable", true, PinState::kUnreadable, E2eMode::kPreferred, false, false,
       CallPlan::kAuthenticated, ""},
      {"older peer, required (the default)", false, PinState::kNotPinned, E2eMode::kRequired, false, true,
       CallPlan::kRefuse, "ORVEX_E2E is required"},
      {"older peer, required, callee", false, PinState::kNotPinned, E2eMode::kRequired, true, false, CallPlan::kRefuse,
       "made no offer"},
      {"older peer, preferred, nothing pinned, caller", false, PinState::kNotPinned, E2eMode::kPreferred, false, true,
       CallPlan::kOlderMode, "took no offer"},
      {"older peer, preferred, nothing pinned, callee", false, PinState::kNotPinned, E2eMode::kPreferred, false, false,
       CallPlan::kOlderMode, "made no offer"},
      {"preferred, some peer pinned", false, PinState::kPinned, E2eMode::kPreferred, false, true, CallPlan::kRefuse,
       "ORVEX_E2E_DOWNGRADE=allow"},
      {"preferred, some peer pinned, callee", false, PinState::kPinned, E2eMode::kPreferred, false, false,
       CallPlan::kRefuse, "downgrading"},
      {"preferred, pinned, downgrades allowed", false, PinState::kPinned, E2eMode::kPreferred, true, true,
       CallPlan::kOlderMode, "not authenticated"},
      {"preferred, known_peers unreadable", false, PinState::kUnreadable, E2eMode::kPreferred, true, true,
       CallPlan::kRefuse, "known_peers cannot be read"},
  };
  // The id stays 7 while the listed name is plain, empty or has a trailing space, so the 11 rows
  // are decided 33 times and must come out the same.
  for (const E2ePeer& peer : {E2ePeer{7, "bob"}, E2ePeer{7, ""}, E2ePeer{7, "bob "}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " / listed as '" + peer.name + "'");
      E2eSettings settings;
      settings.mode = row.mode;
      settings.downgradeWithPins = row.downgrade;
      const CallDecision d = decideCall(row.tookOffer, row.pins, settings, row.asCaller, peer);
      EXPECT_EQ(d.plan, row.plan);
      if (row.plan == CallPlan::kAuthenticated) {
        EXPECT_TRUE(d.warning.empty());
        continue;
      }
      expectWarning(d.warning);
      EXPECT_TRUE(has(d.warning, "client#7")) << d.warning;
      EXPECT_TRUE(has(d.warning, row.part)) << d.warning;
      // Going on in the older mode must tell the user what is lost and which setting would forbid
      // it; a refusal must say that it is one.
      if (row.plan == CallPlan::kOlderMode) {
        EXPECT_TRUE(has(d.warning, "not authenticated end to end")) << d.warning;
        EXPECT_TRUE(has(d.warning, "ORVEX_E2E=required")) << d.warning;
      } else {
        EXPECT_TRUE(has(d.warning, "refused")) << d.warning;
      }
    }
  }
}

TEST(E2ePolicy, PinDecisionTable) {
  struct Row {
    const char* name;
    PinVerdict verdict;
    bool accept;
    // Set only on first contact. A changed or unreadable pin must not ask for pinning, or the new
    // key would replace the evidence of the old one.
    bool pinNow;
    std::string part;
  };
  const Row rows[] = {
      {"matches", {PinCheck::kMatches, ""}, true, false, ""},
      {"first contact", {PinCheck::kFirstContact, ""}, true, true, "pinned in known_peers"},
      {"changed key", {PinCheck::kChanged, ""}, false, false, "remove its line from known_peers"},
      {"unreadable", {PinCheck::kUnreadable, "known_peers line 3 cannot be read"}, false, false, "line 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PinDecision d = decidePin(row.verdict, "bob", "known_peers");
    EXPECT_EQ(d.accept, row.accept);
    EXPECT_EQ(d.pinNow, row.pinNow);
    if (row.part.empty()) {
      EXPECT_TRUE(d.text.empty()) << d.text;
      // A matching pin is silent, so there is no text left to check.
      continue;
    }
    EXPECT_TRUE(has(d.text, row.part)) << d.text;
    EXPECT_EQ(d.text.find('\n'), std::string::npos);
    // The first-contact text is a notice and not a warning, so the prefix is demanded only of
    // refusals.
    if (!row.accept) expectWarning(d.text);
  }
}

TEST(E2ePolicy, WhatTheChannelCouldNotCheckIsSaid) {
  struct Row {
    const char* name;
    // In order: the certificate name agrees with the listed one, revocation was checked, the CRL
    // used is expired. The first two warn when false, the third when true.
    ChannelChecks checks;
    // Decides whether a missing revocation check is worth a warning: {true, false, false} gives
    // one line when CRLs are held and none when there are none.
    bool crlsHeld;
    std::vector<std::string> parts;  // one per warning, in order
  };
  const Row rows[] = {
      {"all checked", {true, true, false}, true, {}},
      {"no CRL anywhere: nothing on every call", {true, false, false}, false, {}},
      {"no listed name", {false, true, false}, true, {"listed no name for client#7"}},
      {"no CRL of this issuer", {true, false, false}, true, {"no revocation list of ORVEX CA"}},
      {"an out-of-date CRL", {true, true, true}, true, {"past its next update"}},
      {"no name and an old CRL", {false, true, true}, true, {"listed no name", "past its next update"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The certificate name ends in an escape byte, which lets the loop below prove that no warning
    // passes it on raw.
    const auto w = channelCheckWarnings({7, ""}, "bob\x1b", "ORVEX CA", row.checks, row.crlsHeld);
    // Must stop the test on a mismatch, because the loop indexes row.parts by the position in w.
    ASSERT_EQ(w.size(), row.parts.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      expectWarning(w[i]);
      EXPECT_TRUE(has(w[i], row.parts[i])) << w[i];
      EXPECT_EQ(w[i].find('\x1b'), std::string::npos);
    }
  }
}

TEST(E2ePolicy, LinesTheUserSees) {
  EXPECT_STREQ(kAuthenticatedModeLine, "CLIENT::Listener:: keystream: authenticated");
  // The eight-character code is shown as two groups of four joined by a hyphen.
  EXPECT_EQ(peerLine("bob", "ORVEX Development CA", "MZXW6YTB"),
            "Peer: bob (verified by ORVEX Development CA), code: MZXW-6YTB");
  // Certificate names reach the screen escaped, readable text kept, and at
  // most 64 bytes of them.
  const std::string hostile = "bob\x1b[2J\n" + std::string(100, 'x');
  const std::string line = peerLine(hostile, "CA\r", "AAAAAAAA");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // The limit counts bytes before escaping: "bob", the escape byte, "[2J" and the newline make 8,
  // which leaves 56 of the 100 x characters before the dots. The escaped form on screen is
  // therefore longer than 64.
  EXPECT_EQ(line, "Peer: bob\\x1b[2J\\n" + std::string(56, 'x') + "... (verified by CA\\r), code: AAAA-AAAA");
  // The two bytes c3 a9 are one valid UTF-8 letter and stay as they are, so escaping must not
  // simply hit every byte above 0x7f.
  EXPECT_EQ(peerLine("Zo\xc3\xa9", "CA", "AAAAAAAA"), "Peer: Zo\xc3\xa9 (verified by CA), code: AAAA-AAAA");

  const std::string ended = channelEndedWarning({3, "bob"}, "a record failed its check");
  expectWarning(ended);
  EXPECT_TRUE(has(ended, "client#3 (bob)")) << ended;
  EXPECT_TRUE(has(ended, "a record failed its check")) << ended;
  expectWarning(pinFailedWarning("bob", "known_peers cannot be replaced"));
  // With no listed name the label is the id alone, without empty parentheses.
  EXPECT_EQ(peerLabel({9, ""}), "client#9");
  EXPECT_EQ(peerLabel({9, "a\tb"}), "client#9 (a\\tb)");
}

}  // namespace
}  // namespace orvex
