// E2eChannel with real certificates of the development PKI: two channels in
// memory, the packets carried by the test as a relay would carry them.
#include "client/e2e/e2e_channel.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "client/e2e/e2e_policy.h"
#include "client/e2e/known_peers.h"
#include "protocol/tls_ptr.h"
#include "tests/client/e2e_test_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// Calling these again must give the same certificate and key: the handshake test compares the pin
// a channel saw with ownKeyPin() of a context fetched later.
std::shared_ptr<const E2eContext> alice() { return contextOf(clientDir("alice")); }
std::shared_ptr<const E2eContext> bob() { return contextOf(clientDir("bob")); }

bool hasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// sendLines: the packets of each line, one vector per line.
std::vector<std::vector<E2ePayload>> sendLines(E2eChannel& from, EndLog& log, const std::vector<std::string>& lines) {
  std::vector<std::vector<E2ePayload>> out;
  for (const std::string& line : lines) {
    out.push_back(record(log, from.sendLine(line)));
    // No packets means that the line was refused. Even an empty line takes a packet, so the check
    // holds for it too.
    EXPECT_FALSE(out.back().empty()) << line;
  }
  return out;
}

TEST(E2eChannel, HandshakeAgreesOnCodeAndNames) {
  ChannelPair pair(alice(), bob());
  ASSERT_TRUE(pair.handshake()) << pair.callerLog.last.reason << " / " << pair.calleeLog.last.reason;
  EXPECT_TRUE(pair.callerLog.established);
  EXPECT_TRUE(pair.calleeLog.established);

  EXPECT_EQ(pair.caller.peerName(), "bob");
  EXPECT_EQ(pair.callee.peerName(), "alice");
  EXPECT_EQ(pair.caller.issuerName(), "ORVEX Development CA");
  EXPECT_EQ(pair.callee.issuerName(), "ORVEX Development CA");
  EXPECT_EQ(pair.caller.peerKeyPin(), bob()->ownKeyPin());
  EXPECT_EQ(pair.callee.peerKeyPin(), alice()->ownKeyPin());

  const std::string& code = pair.caller.code();
  EXPECT_EQ(code, pair.callee.code());
  // Eight characters of the base32 alphabet, A to Z and 2 to 7, at five bits each, hold the 40
  // bits of a code.
  ASSERT_EQ(code.size(), 8u);
  for (const char c : code) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << code;

  // The callee's flight with its certificate does not fit one payload.
  EXPECT_GT(pair.largestFlight, 1u);
  for (const EndLog* log : {&pair.callerLog, &pair.calleeLog}) {
    for (const E2ePayload& p : log->sent) {
      EXPECT_GE(p.size(), 1u);
      EXPECT_LE(p.size(), kPayloadSize);
    }
  }
}

TEST(E2eChannel, EveryCallHasFreshKeys) {
  // No tickets and no resumption: each handshake derives its own secrets.
  ChannelPair first(alice(), bob());
  ChannelPair second(alice(), bob());
  ASSERT_TRUE(first.handshake());
  ASSERT_TRUE(second.handshake());
  // The same two certificates take part in both calls, so the difference can come only from what
  // each handshake makes anew.
  EXPECT_NE(first.caller.code(), second.caller.code());
  // The callee's last step of the handshake, on the caller's Finished, sends
  // only its "R" in one record: no NewSessionTicket goes before it.
  for (const ChannelPair* pair : {&first, &second}) {
    ASSERT_EQ(pair->calleeLog.lastPackets.size(), 1u);
    EXPECT_EQ(pair->calleeLog.lastPackets[0].size(), kPayloadSize);
  }
}

TEST(E2eChannel, LinesBothWaysAndALongLineInSeveralRecords) {
  ChannelPair pair(alice(), bob());
  ASSERT_TRUE(pair.handshake());

  const std::string longLine(3000, 'x');
  const std::vector<std::string> fromCaller = {"hello bob", "", "tab\tand \xc3\xa9", longLine};
  // sendLines seals the four lines before the first is carried, so the callee must take records
  // that were made well ahead, in their order. The flag of carry is true towards the callee.
  for (const auto& packets : sendLines(pair.caller, pair.callerLog, fromCaller)) {
    pair.carry(packets, true);
  }
  EXPECT_EQ(pair.calleeLog.lines, fromCaller);

  const std::vector<std::string> fromCallee = {"hi alice", longLine + "y"};
  for (const auto& packets : sendLines(pair.callee, pair.calleeLog, fromCallee)) {
    pair.carry(packets, false);
  }
  EXPECT_EQ(pair.callerLog.lines, fromCallee);
  EXPECT_EQ(pair.caller.state(), E2eState::kEstablished);
  EXPECT_EQ(pair.callee.state(), E2eState::kEstablished);
}

TEST(E2eChannel, ALongLineShowsOnlyWhenItsLastRecordHasCome) {
  ChannelPair pair(alice(), bob());
  ASSERT_TRUE(pair.handshake());
  const std::string longLine(3000, 'z');
  std::vector<E2ePayload> packets = record(pair.callerLog, pair.caller.sendLine(longLine));
  // 3000 characters with the kind and the newline: four records of 986.
  ASSERT_EQ(packets.size(), 4u);
  // feed is called directly, not through carry, to look at the step of each record. The kind, 3000
  // characters and the newline are 3002 bytes: three records take 2958, and the fourth brings the
  // last 44 with the newline that completes the line.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    E2eStep step = pair.callee.feed(packets[i].data(), packets[i].size());
    if (i + 1 < packets.size()) {
      EXPECT_TRUE(step.lines.empty()) << "record " << i;
    } else {
      ASSERT_EQ(step.lines.size(), 1u);
      EXPECT_EQ(step.lines[0], longLine);
    }
  }
}

TEST(E2eChannel, EveryRecordFillsExactlyOnePayload) {
  // Padding makes every record of a message as long as a payload, so the
  // relay learns how many records a line took and nothing finer.
  ChannelPair pair(alice(), bob());
  ASSERT_TRUE(pair.handshake());
  const std::size_t oneRecord = E2eChannel::kRecordText - 2;  // kind and newline
  struct Row {
    std::size_t length;
    std::size_t records;
  };
  // The two bytes for kind and newline count once for the whole line, not per record. With 986
  // bytes to a record, 984 characters fit one and 985 need two; 1970 fit two, as 1970 + 2 = 2 *
  // 986, and 1971 need three.
  const Row rows[] = {{0, 1},
                      {1, 1},
                      {17, 1},
                      {255, 1},
                      {256, 1},
                      {700, 1},
                      {oneRecord, 1},
                      {oneRecord + 1, 2},
                      {2 * E2eChannel::kRecordText - 2, 2},
                      {2 * E2eChannel::kRecordText - 1, 3},
                      {E2eChannel::kMaxLineBytes, 67}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string line(row.length, 'a');
    std::vector<E2ePayload> packets = record(pair.callerLog, pair.caller.sendLine(line));
    ASSERT_EQ(packets.size(), row.records);
    for (const E2ePayload& p : packets) EXPECT_EQ(p.size(), kPayloadSize);
    pair.carry(packets, true);
    ASSERT_FALSE(pair.calleeLog.lines.empty());
    // One channel carries the whole table, so lines has those of earlier rows too and the newest
    // is at the back.
    EXPECT_EQ(pair.calleeLog.lines.back(), line);
  }
}

TEST(E2eChannel, RefusesWhatItCannotSendWithoutEndingTheCall) {
  ChannelPair pair(alice(), bob());
  E2eStep early = pair.caller.sendLine("too soon");
  EXPECT_TRUE(early.packets.empty());
  EXPECT_FALSE(early.reason.empty());
  ASSERT_TRUE(pair.handshake());

  struct Row {
    const char* name;
    std::string text;
  };
  // A newline ends a line on the wire, so a line holding one would arrive as two. The second text
  // is one byte above the longest that the table of record counts still sends.
  const Row rows[] = {{"newline", "two\nlines"}, {"too long", std::string(E2eChannel::kMaxLineBytes + 1, 'a')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    E2eStep step = pair.caller.sendLine(row.text);
    EXPECT_TRUE(step.packets.empty());
    EXPECT_FALSE(step.reason.empty());
    EXPECT_EQ(step.state, E2eState::kEstablished);
  }
  // A refused line must leave nothing behind in the stream, or this one would arrive with it or
  // fail its check.
  pair.carry(record(pair.callerLog, pair.caller.sendLine("still here")), true);
  EXPECT_EQ(pair.calleeLog.lines, std::vector<std::string>{"still here"});
}

// The tampering of a relay, on the three packets of the lines one, two and
// three: what reaches the callee, and the lines it may show.
struct TamperRow {
  const char* name;
  std::vector<int> order;    // indices of the packets delivered, in order
  // Counts deliveries, not packets: with the order {0, 0, 1, 2}, 1 would mean the second copy of
  // packet 0. At -1 no delivery matches.
  int flipPacket = -1;       // bits of this delivered packet are flipped...
  std::size_t flipByte = 0;  // ...in this byte
  std::vector<std::string> shown;
  // Stands last so that a row may leave it out and flip the lowest bit.
  uint8_t flipMask = 0x01;
};

TEST(E2eChannel, TamperingIsDetectedAndNoAlteredTextIsShown) {
  const std::vector<std::string> lines = {"one", "two", "three"};
  // A TLS record has its type in byte 0 and its body length in bytes 3 and 4, here 0x03eb or 1003;
  // the encrypted body begins at byte 5. Flipping byte 3 with 0x01 gives 0x02eb, 747, and with
  // 0x04 gives 0x07eb, 2027. TLS 1.3 sends no record number: each end counts the records itself
  // and the count enters the nonce, so a replayed, dropped or swapped packet fails the same check
  // as an altered one.
  const TamperRow rows[] = {
      {"untouched", {0, 1, 2}, -1, 0, {"one", "two", "three"}},
      {"flip in the record type", {0, 1, 2}, 1, 0, {"one"}},
      {"flip in the record length", {0, 1, 2}, 1, 4, {"one"}},
      {"length made shorter", {0, 1, 2}, 1, 3, {"one"}},
      {"length made longer", {0, 1, 2}, 1, 3, {"one"}, 0x04},
      {"flip in the text", {0, 1, 2}, 1, 6, {"one"}},
      {"flip in the padding", {0, 1, 2}, 1, 500, {"one"}},
      {"flip in the tag", {0, 1, 2}, 1, kPayloadSize - 1, {"one"}},
      {"replayed", {0, 0, 1, 2}, -1, 0, {"one"}},
      {"replayed later", {0, 1, 0, 2}, -1, 0, {"one", "two"}},
      {"dropped", {0, 2}, -1, 0, {"one"}},
      {"first dropped", {1, 2}, -1, 0, {}},
      {"swapped", {1, 0, 2}, -1, 0, {}},
      {"last two swapped", {0, 2, 1}, -1, 0, {"one"}},
  };
  for (const TamperRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed channel stays failed, so a row needs a pair of its own.
    ChannelPair pair(alice(), bob());
    ASSERT_TRUE(pair.handshake());
    std::vector<E2ePayload> packets;
    for (const auto& p : sendLines(pair.caller, pair.callerLog, lines)) {
      // With one packet per line, the numbers in a row's order stand for lines as well.
      ASSERT_EQ(p.size(), 1u);
      packets.push_back(p[0]);
    }
    // The lengthened record asks for a body of 2027 bytes and gets 1003 from its own packet and
    // 1008 from the third, 2011 in all, so that row meets no error inside this loop.
    for (std::size_t i = 0; i < row.order.size(); ++i) {
      E2ePayload p = packets[static_cast<std::size_t>(row.order[i])];
      if (static_cast<int>(i) == row.flipPacket) p[row.flipByte] ^= row.flipMask;
      record(pair.calleeLog, pair.callee.feed(p.data(), p.size()));
    }
    // A length made longer leaves the record waiting for bytes that never
    // come; the end of the call tells.
    record(pair.calleeLog, pair.callee.transportEnded());
    EXPECT_EQ(pair.calleeLog.lines, row.shown);
    // All lines were shown, yet the caller never closed: an end without close_notify counts as a
    // failure, because further lines could have been cut off.
    if (row.shown.size() == lines.size()) {
      EXPECT_EQ(pair.callee.state(), E2eState::kFailed);
      EXPECT_TRUE(hasText(pair.calleeLog.last.reason, "close_notify")) << pair.calleeLog.last.reason;
      continue;
    }
    EXPECT_EQ(pair.callee.state(), E2eState::kFailed);
    EXPECT_FALSE(pair.calleeLog.last.reason.empty());
    // Once failed, even the genuine packets show nothing more.
    for (const E2ePayload& p : packets) {
      E2eStep after = pair.callee.feed(p.data(), p.size());
      EXPECT_TRUE(after.lines.empty());
      EXPECT_TRUE(after.packets.empty());
      EXPECT_EQ(after.state, E2eState::kFailed);
    }
  }
}

TEST(E2eChannel, ARecordThatFailsItsCheckIsReportedAsTampering) {
  ChannelPair pair(alice(), bob());
  ASSERT_TRUE(pair.handshake());
  std::vector<E2ePayload> packets = record(pair.callerLog, pair.caller.sendLine("secret"));
  ASSERT_EQ(packets.size(), 1u);
  // The kind, the word and the newline fill bytes 5 to 12, so byte 20 is padding; changing it must
  // be noticed like a change in the text.
  packets[0][20] ^= 0x80;
  E2eStep step = pair.callee.feed(packets[0].data(), packets[0].size());
  EXPECT_EQ(step.state, E2eState::kFailed);
  EXPECT_TRUE(step.lines.empty());
  EXPECT_TRUE(hasText(step.reason, "changed, replayed, dropped or reordered")) << step.reason;
  // The callee tells the caller with an alert, which ends the caller too.
  pair.carry(step.packets, false);
  EXPECT_EQ(pair.caller.state(), E2eState::kFailed);
  EXPECT_TRUE(hasText(pair.callerLog.last.reason, "alert")) << pair.callerLog.last.reason;
}

TEST(E2eChannel, InjectedAndOversizedPacketsEndTheChannel) {
  struct Row {
    const char* name;
    E2ePayload payload;
    // Kept apart from the payload's size so that a row can claim more bytes than a payload may
    // have.
    std::size_t len;
  };
  E2ePayload garbage(kPayloadSize);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7 + 1);
  // A well-formed application-data header with a body of zeros.
  E2ePayload fakeRecord(kPayloadSize, 0);
  fakeRecord[0] = 0x17;
  fakeRecord[1] = 0x03;
  fakeRecord[2] = 0x03;
  fakeRecord[3] = 0x03;
  // The length 0x03eb is 1003, which with the 5 bytes of header makes 1008, a complete record. A
  // larger length would leave the channel waiting for more instead of checking the record.
  fakeRecord[4] = 0xeb;
  const Row rows[] = {{"garbage", garbage, garbage.size()},
                      {"forged record", fakeRecord, fakeRecord.size()},
                      {"length beyond the payload", garbage, kPayloadSize + 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelPair pair(alice(), bob());
    ASSERT_TRUE(pair.handshake());
    E2ePayload buffer = row.payload;
    // Grows the buffer to the claimed length, so that feed can read len bytes without leaving it.
    buffer.resize(std::max(buffer.size(), row.len));
    E2eStep step = pair.caller.feed(buffer.data(), row.len);
    EXPECT_EQ(step.state, E2eState::kFailed);
    EXPECT_TRUE(step.lines.empty());
    EXPECT_FALSE(step.reason.empty());
  }
}

TEST(E2eChannel, CloseNotifyTellsAFinishedCallFromACutOne) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "close delivered" : "close removed");
    ChannelPair pair(alice(), bob());
    ASSERT_TRUE(pair.handshake());
    pair.carry(record(pair.callerLog, pair.caller.sendLine("bye")), true);
    std::vector<E2ePayload> closing = record(pair.callerLog, pair.caller.close());
    ASSERT_FALSE(closing.empty());
    // The caller counts as closed at once, without an answer from the callee; what close returned
    // still has to be carried.
    EXPECT_EQ(pair.caller.state(), E2eState::kClosed);
    if (delivered) pair.carry(closing, true);
    // transportEnded gives the verdict: after a close_notify the call is closed, without one it
    // failed. The line that came before stays shown either way.
    record(pair.calleeLog, pair.callee.transportEnded());
    EXPECT_EQ(pair.calleeLog.lines, std::vector<std::string>{"bye"});
    if (delivered) {
      EXPECT_EQ(pair.callee.state(), E2eState::kClosed);
      EXPECT_TRUE(hasText(pair.calleeLog.last.reason, "closed")) << pair.calleeLog.last.reason;
    } else {
      EXPECT_EQ(pair.callee.state(), E2eState::kFailed);
      EXPECT_TRUE(hasText(pair.calleeLog.last.reason, "close_notify")) << pair.calleeLog.last.reason;
    }
    // Nothing can be sent on an ended channel.
    EXPECT_TRUE(pair.callee.sendLine("late").packets.empty());
    EXPECT_TRUE(pair.caller.sendLine("late").packets.empty());
  }
}

TEST(E2eChannel, ATransportThatEndsDuringTheHandshakeFails) {
  ChannelPair pair(alice(), bob());
  record(pair.callerLog, pair.caller.start());
  E2eStep step = pair.caller.transportEnded();
  EXPECT_EQ(step.state, E2eState::kFailed);
  EXPECT_TRUE(hasText(step.reason, "before")) << step.reason;
  // A callee that closes before the handshake sends nothing.
  EXPECT_TRUE(pair.callee.close().packets.empty());
  // The callee was never started; ending it by its own close is no failure, unlike the caller's
  // lost transport above.
  EXPECT_EQ(pair.callee.state(), E2eState::kClosed);
}

// Certificates that an end must refuse. refusedByCaller: the caller checks
// the callee's certificate (else the callee checks the caller's).
struct CertRow {
  const char* name;
  std::string callerDir;
  std::string calleeDir;
  bool refusedByCaller;
  std::string reasonPart;
  std::string expectedName = "";
  // Handed to contextOf for the callee; the last row uses it to make bob trust the other CA alone.
  std::string calleeCa = "";
};

TEST(E2eChannel, RefusesPeerCertificatesThatItMustNotTrust) {
  Pki& pki = Pki::shared();
  const std::string otherCa = pki.otherCa();
  ASSERT_FALSE(otherCa.empty());
  const std::string aliceDir = clientDir("alice");
  const std::string bobDir = clientDir("bob");
  // Both ends verify the certificate of the other, so several faults stand twice, once for each
  // direction. reasonPart must be in the refuser's message, which shows that the certificate fell
  // for the intended fault and not for another.
  const std::vector<CertRow> rows = {
      {"callee from another CA", aliceDir, clientDir("eve-ca", "--ca " + otherCa), true, "issuer"},
      {"caller from another CA", clientDir("eve-ca", "--ca " + otherCa), bobDir, false, "issuer"},
      {"callee expired", aliceDir, clientDir("old-bob", "--expired"), true, "expired"},
      {"caller expired", clientDir("old-alice", "--expired"), bobDir, false, "expired"},
      {"callee not yet valid", aliceDir, clientDir("new-bob", "--not-yet-valid"), true, "not yet valid"},
      {"callee serverAuth only", aliceDir, clientDir("srv-bob", "--server-only"), true, "purpose"},
      {"caller serverAuth only", clientDir("srv-alice", "--server-only"), bobDir, false, "purpose"},
      {"callee self-signed", aliceDir, clientDir("self-bob", "--self-signed"), true, "self"},
      {"caller self-signed", clientDir("self-alice", "--self-signed"), bobDir, false, "self"},
      {"callee without extended key usage", aliceDir, noEkuClientDir("noeku-bob"), true, "clientAuth"},
      {"caller without extended key usage", noEkuClientDir("noeku-alice"), bobDir, false, "clientAuth"},
      {"callee is the caller's own certificate", aliceDir, aliceDir, true, "own certificate"},
      {"callee of another name", aliceDir, clientDir("carol"), true, "it names carol, not bob", "bob"},
      // OpenSSL completes alice's chain from her trust store: the root comes along.
      {"callee trusts another CA only", aliceDir, bobDir, false, "chain", "", otherCa + "/ca.crt"},
  };
  for (const CertRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The key of a noEkuClientDir directory goes to contextOf with an empty string in place of
    // nullptr. The directory is known by the word noeku in its path, so a new one of this kind
    // must have it in its name.
    const bool plainKey = row.callerDir.find("noeku") != std::string::npos;
    auto callerContext = contextOf(row.callerDir, "", plainKey ? "" : nullptr);
    const bool calleePlain = row.calleeDir.find("noeku") != std::string::npos;
    auto calleeContext = contextOf(row.calleeDir, row.calleeCa, calleePlain ? "" : nullptr);
    ASSERT_TRUE(callerContext && calleeContext);
    ChannelPair pair(callerContext, calleeContext, row.expectedName);
    // In TLS 1.3 a client completes its handshake before the server has checked the client's
    // certificate. Where the callee refuses, the caller must therefore not report itself
    // established on its own Finished, but wait for the callee's word.
    EXPECT_FALSE(pair.handshake());
    // Neither end ever counts as established, nor shows anything.
    EXPECT_FALSE(pair.callerLog.established);
    EXPECT_FALSE(pair.calleeLog.established);
    EXPECT_EQ(pair.caller.state(), E2eState::kFailed);
    EXPECT_EQ(pair.callee.state(), E2eState::kFailed);
    const EndLog& refuser = row.refusedByCaller ? pair.callerLog : pair.calleeLog;
    const EndLog& refused = row.refusedByCaller ? pair.calleeLog : pair.callerLog;
    EXPECT_TRUE(hasText(refuser.last.reason, "certificate was refused")) << refuser.last.reason;
    EXPECT_TRUE(hasText(refuser.last.reason, row.reasonPart)) << refuser.last.reason;
    // The refused end hears of it through an alert.
    EXPECT_TRUE(hasText(refused.last.reason, "alert")) << refused.last.reason;
    EXPECT_TRUE(pair.callerLog.lines.empty());
    EXPECT_TRUE(pair.calleeLog.lines.empty());
  }
}

TEST(E2eChannel, TheRightNameIsAccepted) {
  ChannelPair pair(alice(), bob(), "bob");
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.caller.peerName(), "bob");
}

TEST(E2eChannel, ANewKeyForAPinnedNameIsRefused) {
  // The first call pins bob's key; another certificate of the same CA for
  // the same name, with a key of its own, is then refused, and the user is
  // told how to accept it.
  TempDir dir("e2e-pins");
  KnownPeers peers(dir.file("known_peers"));
  ChannelPair first(alice(), bob(), "bob");
  ASSERT_TRUE(first.handshake());
  // Pinning goes in three steps: check looks the name up, decidePin turns the result into a
  // decision, and pin stores the key when pinNow asks for it. A first contact is accepted and
  // pinned.
  PinDecision d =
      decidePin(peers.check(first.caller.peerName(), first.caller.peerKeyPin()), first.caller.peerName(), peers.path());
  ASSERT_TRUE(d.accept && d.pinNow);
  std::string error;
  ASSERT_TRUE(peers.pin(first.caller.peerName(), first.caller.peerKeyPin(), &error)) << error;

  ChannelPair again(alice(), bob(), "bob");
  ASSERT_TRUE(again.handshake());
  d = decidePin(peers.check(again.caller.peerName(), again.caller.peerKeyPin()), again.caller.peerName(), peers.path());
  EXPECT_TRUE(d.accept);
  EXPECT_FALSE(d.pinNow);

  // The directory has a name of its own and with it a new key, while --cn makes the certificate
  // say bob.
  ChannelPair impostor(alice(), contextOf(clientDir("bob-new-key", "--cn bob")), "bob");
  ASSERT_TRUE(impostor.handshake());  // the CA vouches for the name
  EXPECT_EQ(impostor.caller.peerName(), "bob");
  EXPECT_NE(impostor.caller.peerKeyPin(), first.caller.peerKeyPin());
  // The channel checks the certificate and the name but not the pins, so the handshake above
  // succeeds and the refusal comes from decidePin. Code that uses a channel has to ask it before
  // it lets the call go on.
  d = decidePin(peers.check(impostor.caller.peerName(), impostor.caller.peerKeyPin()), impostor.caller.peerName(),
                peers.path());
  EXPECT_FALSE(d.accept);
  EXPECT_EQ(d.text.rfind("WARNING: ", 0), 0u) << d.text;
  EXPECT_TRUE(hasText(d.text, "remove its line")) << d.text;
}

TEST(E2eChannel, AHostileNameIsKeptAsIsAndShownPrintable) {
  const std::string hostile = "bob\x1b[2J\x07";
  ChannelPair pair(alice(), contextOf(clientDir("odd-bob", "--cn " + shellWord(hostile))));
  ASSERT_TRUE(pair.handshake());
  // The channel keeps the raw bytes, since the pins must be compared with what the certificate
  // says; escaping is peerLine's work when the name is shown.
  EXPECT_EQ(pair.caller.peerName(), hostile);
  const std::string line = peerLine(pair.caller.peerName(), pair.caller.issuerName(), pair.caller.code());
  EXPECT_TRUE(hasText(line, "Peer: bob\\x1b[2J\\x07 (verified by ORVEX Development CA), code: ")) << line;
  // Pinned safely: one line, found again under the same name.
  TempDir dir("e2e-pins");
  KnownPeers peers(dir.file("known_peers"));
  std::string error;
  ASSERT_TRUE(peers.pin(pair.caller.peerName(), pair.caller.peerKeyPin(), &error)) << error;
  EXPECT_EQ(peers.check(hostile, pair.caller.peerKeyPin()).check, PinCheck::kMatches);
}

// A peer that is not an E2eChannel: a plain OpenSSL client over the same
// memory transport, to show what the callee demands of any caller.
struct RawCaller {
  RawCaller(int maxVersion, bool withCertificate) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    // A cap at TLS 1.2 keeps the client from offering 1.3.
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    if (withCertificate) {
      const std::string dir = clientDir("alice");
      const std::string phrase = Pki::shared().clientPassphrase();
      SSL_CTX_use_certificate_file(ctx.get(), (dir + "/client.crt").c_str(), SSL_FILETYPE_PEM);
      // With no callback set, OpenSSL's own one takes the pass phrase from this pointer. It must
      // be set before the key is read, and cleared after, because phrase ends with this block and
      // ctx lives on.
      SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char*>(phrase.c_str()));
      SSL_CTX_use_PrivateKey_file(ctx.get(), (dir + "/clientkey.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    }
    ssl.reset(SSL_new(ctx.get()));
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // With -1 an empty buffer reads as a call to try again later; 0 would look like the end of the
    // connection in the middle of the handshake.
    BIO_set_mem_eof_return(in, -1);
    // ssl takes over both BIOs and frees them, so in and out are borrowed pointers, good as long
    // as ssl lives.
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
  }
  std::vector<E2ePayload> step() {
    // The result is ignored: until the callee answers, the handshake stops for want of input, and
    // a refusal ends it with an error. What counts is what it left in out.
    SSL_do_handshake(ssl.get());
    // The error queue belongs to the thread, which the callee shares; entries left here could be
    // taken for errors of its own.
    ERR_clear_error();
    std::vector<E2ePayload> packets;
    while (BIO_ctrl_pending(out) > 0) {
      E2ePayload p(std::min<std::size_t>(BIO_ctrl_pending(out), kPayloadSize));
      BIO_read(out, p.data(), static_cast<int>(p.size()));
      packets.push_back(p);
    }
    return packets;
  }
  SslCtxPtr ctx;
  SslPtr ssl;
  BIO* in;
  BIO* out;
};

TEST(E2eChannel, CalleeRefusesACallerWithoutCertificateOrTls13) {
  struct Row {
    const char* name;
    int maxVersion;
    bool withCertificate;
  };
  // Each row lacks one thing: the first has TLS 1.3 and no certificate, the second has alice's
  // certificate and no TLS 1.3, so the refusal has one cause.
  const Row rows[] = {{"no certificate", TLS1_3_VERSION, false}, {"TLS 1.2 only", TLS1_2_VERSION, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawCaller raw(row.maxVersion, row.withCertificate);
    E2eChannel callee(bob(), E2eRole::kCallee);
    std::vector<E2ePayload> toCallee = raw.step();
    // Ends when the raw client has nothing more to send, and after four rounds at the latest, so
    // that two ends that keep answering cannot hang the test.
    for (int round = 0; round < 4 && !toCallee.empty(); ++round) {
      std::vector<E2ePayload> toRaw;
      for (const E2ePayload& p : toCallee) {
        E2eStep s = callee.feed(p.data(), p.size());
        EXPECT_FALSE(s.established);
        toRaw.insert(toRaw.end(), s.packets.begin(), s.packets.end());
      }
      for (const E2ePayload& p : toRaw) BIO_write(raw.in, p.data(), static_cast<int>(p.size()));
      toCallee = raw.step();
    }
    EXPECT_EQ(callee.state(), E2eState::kFailed);
    EXPECT_FALSE(callee.sendLine("x").reason.empty());
  }
}

TEST(E2eChannel, Base32CodeTable) {
  struct Row {
    std::vector<unsigned char> bytes;
    const char* code;
  };
  // RFC 4648's test vectors (without the padding) and the 40 bits of a code.
  const Row rows[] = {{{}, ""},
                      {{'f'}, "MY"},
                      {{'f', 'o'}, "MZXQ"},
                      {{'f', 'o', 'o', 'b', 'a'}, "MZXW6YTB"},
                      {{0, 0, 0, 0, 0}, "AAAAAAAA"},
                      {{0xff, 0xff, 0xff, 0xff, 0xff}, "77777777"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // For the single f, 0x66 is 01100110: the first five bits are 12, M, and the remaining 110
    // filled up with zeros is 24, Y. Five bytes divide evenly into eight characters.
    EXPECT_EQ(base32Code(row.bytes.data(), row.bytes.size()), row.code);
  }
  EXPECT_EQ(formatCallCode("MZXW6YTB"), "MZXW-6YTB");
}

TEST(E2eContext, LoadFailuresNameTheStep) {
  const std::string dir = clientDir("alice");
  struct Row {
    const char* name;
    std::string cert, key, ca;
    const char* passphrase;
    std::string part;
  };
  // The rows hold bare pointers into phrase, so it must outlive them.
  const std::string phrase = Pki::shared().clientPassphrase();
  const Row rows[] = {
      {"no certificate file", dir + "/missing.crt", dir + "/clientkey.pem", Pki::shared().caCert(), phrase.c_str(),
       "certificate"},
      {"wrong pass phrase", dir + "/client.crt", dir + "/clientkey.pem", Pki::shared().caCert(), "not the pass phrase",
       "private key"},
      {"key of another certificate", dir + "/client.crt", clientDir("bob") + "/clientkey.pem", Pki::shared().caCert(),
       phrase.c_str(), "private key"},
      {"no CA file", dir + "/client.crt", dir + "/clientkey.pem", dir + "/missing-ca.crt", phrase.c_str(), "peer CA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The order here differs from Row's: the pass phrase comes before the CA.
    E2eIdentityFiles files{row.cert, row.key, row.passphrase, row.ca, ""};
    std::string error;
    EXPECT_FALSE(E2eContext::load(files, &error));
    EXPECT_TRUE(hasText(error, row.part)) << error;
    EXPECT_FALSE(hasText(error, phrase));
    // A load that fails must also empty OpenSSL's error queue, since a later TLS call on this
    // thread could mistake a leftover for its own error.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace orvex::testing
