// The packet step of the one-to-one calls and the other requests, driven
// through tests/server/relay/packet_step_fixture.h.
#include "server/relay/packet_handler.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/crl_packets.h"
#include "protocol/departure.h"
#include "protocol/foreign_text.h"
#include "protocol/packet.h"
#include "protocol/user_names.h"
#include "tests/server/relay/packet_step_fixture.h"
#include "tests/testlib/pki.h"

namespace orvex {
namespace {

using testing::asPacket;
using testing::Bytes;
using testing::certificateOf;
using testing::kServerId;
using testing::Peer;

// hasControlBytes: a byte below 0x20 other than the line feeds that end
// log lines, or DEL: what a terminal would act on.
bool hasControlBytes(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return true;
  }
  return false;
}

class PacketHandlerTest : public testing::PacketStepTest {};

TEST_F(PacketHandlerTest, RegisterGivesIncreasingIdsThenFails) {
  std::vector<Peer> peers(100);
  for (int expect = 1; expect <= 99; ++expect) {
    const auto out = feed(peers[static_cast<std::size_t>(expect - 1)], makePacket(REGISTER, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    const Packet r = asPacket(out[0]);
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(getDest(r), expect);
    ASSERT_STREQ(reinterpret_cast<const char*>(r.payload), "New User Registered");
  }
  const auto out = feed(peers.back(), makePacket(REGISTER, 0, 0));
  ASSERT_EQ(out.size(), 1u);
  const Packet r = asPacket(out[0]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(getDest(r), 0);
  EXPECT_EQ(getSrc(r), kServerId);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.payload), "New User Registration Failed");
  EXPECT_NE(lastTrace.find("New user: cid = 0\n"), std::string::npos);
}

TEST_F(PacketHandlerTest, RegisterLogLineIsBoundedByThePayload) {
  Peer peer;
  Bytes rec(kPacketSize, 'A');  // no zero byte anywhere
  rec[0] = REGISTER;
  feed(peer, rec.data(), rec.size());
  EXPECT_EQ(log,
            "Client Register New msg: \"" + std::string(kPayloadSize, 'A') + "\"\nRegistered client 1: fake-peer\n");
}

// expectRegistrationRefused: the one reply of a refused REGISTER.
void expectRegistrationRefused(const std::vector<Bytes>& out) {
  ASSERT_EQ(out.size(), 1u);
  const Packet r = asPacket(out[0]);
  EXPECT_EQ(r.type, REGISTER);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(getDest(r), 0);
  EXPECT_EQ(getSrc(r), kServerId);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.payload), "New User Registration Failed");
}

// One connection holds one id: without that, one enrolled client could take
// all 99 and lock everyone else out.
TEST_F(PacketHandlerTest, SecondRegisterOnAConnectionIsRefused) {
  Peer a, b;
  registerPeer(a);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    log.clear();
    expectRegistrationRefused(feed(a, makePacket(REGISTER, 0, 0)));
    EXPECT_EQ(log,
              "Client Register New msg: \"\"\n"
              "Registration refused: this connection holds client 1 already (fake-peer)\n");
  }
  EXPECT_EQ(metrics.registrationsRefused.load(), 100u);
  registerPeer(b);
  EXPECT_EQ(b.id, 2);
  // a still holds its one id, and it still works.
  const auto list = feed(a, makePacket(USER_LIST, a.id, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(asPacket(list[0]).status, 1);
  EXPECT_EQ(loadBe32(asPacket(list[0]).payload), b.id);
  EXPECT_EQ(loadBe32(asPacket(list[0]).payload + 4), 0);
}

// At most maxPerCertificate connections registered at once with one
// certificate, however they are named; a connection that goes frees its
// place.
TEST_F(PacketHandlerTest, RegistrationsPerCertificateAreCapped) {
  srv.maxPerCertificate = 3;
  std::vector<Peer> same(4);
  for (std::size_t i = 0; i < 3; ++i) registerPeer(same[i]);
  log.clear();
  expectRegistrationRefused(feed(same[3], makePacket(REGISTER, 0, 0)));
  EXPECT_NE(log.find("Registration refused: 3 connections are registered with the certificate "
                     "of fake-peer (serial "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("already, the most that ORVEX_MAX_PER_CERTIFICATE allows\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Registered client"), std::string::npos) << log;

  // Another certificate with the same name is another certificate.
  Peer namesake(certificateOf("fake-peer-twin", "--cn fake-peer"));
  registerPeer(namesake);
  Peer other(certificateOf("fake-other"));
  registerPeer(other);

  endServlet(srv, same[0].ctx);
  registerPeer(same[3]);
  Peer fifth;
  expectRegistrationRefused(feed(fifth, makePacket(REGISTER, 0, 0)));
}

// Whatever a client writes, the log and the traces get it gated: no byte
// reaches them that a terminal would act on, and nothing that looks like a
// line of the server's own.
TEST_F(PacketHandlerTest, ClientTextReachesLogAndTracesEscaped) {
  const std::string hostile = "\x1b]2;LOG-OWNED\x07\x1b[2J\r\nFAKE: server shutting down\xff";
  const std::string escaped = "\\x1b]2;LOG-OWNED\\x07\\x1b[2J\\r\\nFAKE: server shutting down\\xff";
  Peer a;
  Packet reg = makePacket(REGISTER, 0, 0);
  std::memcpy(reg.payload, hostile.data(), hostile.size());
  feed(a, reg);
  EXPECT_NE(log.find("Client Register New msg: \"" + escaped + "\"\n"), std::string::npos) << log;
  EXPECT_FALSE(hasControlBytes(log)) << log;
  EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;

  // An unknown type: its text goes back as it came, but the trace is gated.
  Bytes rec(1 + hostile.size(), 0x10);
  std::memcpy(rec.data() + 1, hostile.data(), hostile.size());
  const auto out = feed(a, rec.data(), rec.size());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::memcmp(out[0].data(), rec.data(), rec.size()), 0);
  EXPECT_NE(lastTrace.find("Client msg: \"\\x10" + escaped + "\"\n"), std::string::npos) << lastTrace;
  EXPECT_FALSE(hasControlBytes(lastTrace)) << lastTrace;
}

// A name longer than a list entry is taken whole: logged whole (gated) and
// listed in its long form, which only the whole name matches.
TEST_F(PacketHandlerTest, LongCertificateNameIsTakenWhole) {
  std::string cn = "Zo\xc3\xab \x1b[31m";
  for (int i = 0; i < 40; ++i) cn += "\xc3\xbc";  // 40 u-umlauts: 80 bytes
  ASSERT_GT(cn.size(), kMaxNameBytes);
  Peer longName(certificateOf("long-utf8", "--cn " + testing::shellWord(cn)));
  Peer asker;
  registerPeer(longName);
  registerPeer(asker);
  EXPECT_NE(log.find("Registered client 1: " + foreignText(cn) + "\n"), std::string::npos) << log;
  EXPECT_FALSE(hasControlBytes(log)) << log;
  {
    MutexLock hold(registryLock);
    EXPECT_EQ(clients.getClientName(longName.id), cn);
  }
  Packet ask = makePacket(USER_LIST, asker.id, 0);
  markNamesRequest(ask);
  const auto out = feed(asker, ask);
  ASSERT_EQ(out.size(), 2u);
  std::map<int32_t, std::string> names;
  ASSERT_TRUE(readNamePacket(asPacket(out[1]), names));
  ASSERT_EQ(names.count(longName.id), 1u);
  EXPECT_TRUE(isLongNameForm(names[longName.id])) << names[longName.id];
  EXPECT_TRUE(listedNameMatches(names[longName.id], cn));
  EXPECT_FALSE(listedNameMatches(names[longName.id], cn.substr(0, kMaxNameBytes)));
}

// A registry larger than one packet of ids: the reply to a USER_LIST is
// every id in increasing order over several id packets, the first built
// from the request (its other header bytes carried back), then, when asked
// for, the names, with `more` on every packet but the last of the reply.
TEST(PacketHandlerListTest, ALongListSpreadsOverIdPacketsBeforeTheNames) {
  constexpr int32_t kSize = 600;
  for (const bool withNames : {false, true}) {
    SCOPED_TRACE(withNames ? "with names" : "ids only");
    Mutex lock;
    ClientList clients(kSize);
    ConnectionList calls(kSize);
    AskedCallees asked(kSize);
    ConferenceList confs(kSize);
    std::string log;
    ServerMetrics metrics;
    const ServerContext srv{lock,      &clients, &calls, &asked, &confs, [&log](const std::string& t) { log += t; },
                            kServerId, &metrics, false,  kSize};
    const auto fillers = std::make_shared<testing::FakeRecordWriter>();
    std::vector<int32_t> expected;
    {
      MutexLock hold(lock);
      for (int32_t id = 1; id <= 299; ++id) {
        ASSERT_EQ(clients.add(id, nullptr, "filler-" + std::to_string(id), fillers, nullptr), id);
        expected.push_back(id);
      }
      ASSERT_TRUE(clients.addAt(555, 555, nullptr, "far", fillers, nullptr));
    }
    expected.push_back(555);
    auto step = [&srv](Peer& peer, const Packet& p) {
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(handlePacket(srv, peer.ctx, asBytes(p), sizeof p), StepResult::kContinue);
      ::testing::internal::GetCapturedStdout();
      return peer.conn->take();
    };
    Peer asker;
    const auto reg = step(asker, makePacket(REGISTER, 0, 0));
    ASSERT_EQ(reg.size(), 1u);
    asker.id = getDest(asPacket(reg[0]));
    ASSERT_EQ(asker.id, 556);
    Packet request = makePacket(USER_LIST, asker.id, 0);
    request.reserved1 = 0x5a;
    setLength(request, 77);
    if (withNames) markNamesRequest(request);
    const std::vector<Bytes> out = step(asker, request);
    // 300 ids: a full packet of 252 and one of 48.
    if (withNames) {
      ASSERT_GE(out.size(), 3u);
    } else {
      ASSERT_EQ(out.size(), 2u);
    }
    std::vector<int32_t> ids;
    std::map<int32_t, std::string> names;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Packet p = asPacket(out[i]);
      EXPECT_EQ(p.type, USER_LIST);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(getSrc(p), kServerId);
      EXPECT_EQ(getDest(p), asker.id);
      EXPECT_EQ(p.more, i + 1 < out.size() ? 1 : 0);
      EXPECT_EQ(p.reserved1, i == 0 ? 0x5a : 0);
      EXPECT_EQ(getLength(p), i == 0 ? 77 : 0);
      if (i >= 2) {
        EXPECT_TRUE(readNamePacket(p, names));
        continue;
      }
      for (std::size_t word = 0; word < kIdsPerPacket; ++word) {
        const int32_t id = loadBe32(p.payload + 4 * word);
        if (id == 0) break;
        ids.push_back(id);
      }
    }
    EXPECT_EQ(ids, expected);
    if (withNames) {
      EXPECT_EQ(names.size(), expected.size());
      EXPECT_EQ(names[555], "far");
      EXPECT_EQ(names[299], "filler-299");
    }
  }
}

TEST_F(PacketHandlerTest, SenderMustBeRegisteredOnItsOwnConnection) {
  Peer a, b;
  registerPeer(a);
  registerPeer(b);
  struct Row {
    const char* name;
    int32_t src;
  };
  for (const Row& row : {Row{"before registration", 0}, Row{"another client's id", 2}, Row{"an id never given", 42}}) {
    SCOPED_TRACE(row.name);
    const auto out = feed(a, makePacket(USER_LIST, row.src, 0));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], USER_LIST, row.src);
  }
  const auto ok = feed(a, makePacket(USER_LIST, a.id, 0));
  ASSERT_EQ(ok.size(), 1u);
  const Packet r = asPacket(ok[0]);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.more, 0);
  EXPECT_EQ(loadBe32(r.payload), b.id);
  EXPECT_EQ(loadBe32(r.payload + 4), 0);
}

// The question carries the caller's payload, and at its place the name of
// the certificate the server verified for the caller, whatever the caller
// put there.
TEST_F(PacketHandlerTest, CallCarriesTheCallersPayloadAndNameIntoTheQuestion) {
  Peer caller, callee;
  registerPeer(caller);
  registerPeer(callee);
  std::string forged(kNamesMarker, sizeof kNamesMarker);
  forged += static_cast<char>(5);
  forged += "admin-and-then-some";
  struct Row {
    const char* name;
    std::string payload;
  };
  const std::string forgedRow = std::string(kCallerNameOffset, 'o') + forged;
  for (const Row& row : {Row{"zero payload", ""}, Row{"an offer", "offer v1 \x01\x02 and more"},
                         Row{"a name of the caller's own", forgedRow}}) {
    SCOPED_TRACE(row.name);
    Packet call = makePacket(CALL, caller.id, callee.id);
    call.reserved1 = 9;  // header bytes of the question are built anew
    setLength(call, 77);
    std::memcpy(call.payload, row.payload.data(), row.payload.size());
    call.payload[kPayloadSize - 1] = row.payload.empty() ? 0 : 0x5a;
    EXPECT_TRUE(feed(caller, call).empty());  // no reply to the caller now
    const auto q = callee.conn->take();
    ASSERT_EQ(q.size(), 1u);
    Packet expected = makePacket(CALL_REQUEST, caller.id, callee.id, 1);
    std::memcpy(expected.payload, call.payload, kPayloadSize);
    clearCallerName(expected);
    putCallerName(expected, "fake-peer");
    EXPECT_EQ(q[0], Bytes(asBytes(expected), asBytes(expected) + kPacketSize));
    std::string listed;
    ASSERT_TRUE(readCallerName(asPacket(q[0]), listed));
    EXPECT_EQ(listed, "fake-peer");
  }
}

// The caller's name in the question is its listed form: a long one in the
// long form, which the callee compares with the caller's whole name.
TEST_F(PacketHandlerTest, QuestionNamesALongNamedCallerInItsListedForm) {
  std::string cn;
  for (int i = 0; i < 30; ++i) cn += "\xe2\x82\xac";  // 30 euro signs: 90 bytes
  Peer caller(certificateOf("long-caller", "--cn " + testing::shellWord(cn)));
  Peer callee;
  registerPeer(caller);
  registerPeer(callee);
  EXPECT_TRUE(feed(caller, makePacket(CALL, caller.id, callee.id)).empty());
  const auto q = callee.conn->take();
  ASSERT_EQ(q.size(), 1u);
  std::string listed;
  ASSERT_TRUE(readCallerName(asPacket(q[0]), listed));
  EXPECT_EQ(listed, listedForm(cn));
  EXPECT_TRUE(listedNameMatches(listed, cn));
}

TEST_F(PacketHandlerTest, AnswersPassOnlyForAQuestionAsked) {
  Peer caller, callee, other;
  registerPeer(caller);
  registerPeer(callee);
  registerPeer(other);
  Packet answer = makePacket(CALL_REQUEST, callee.id, caller.id);
  answer.status = 1;

  // Never asked: refused, nothing recorded, nothing reaches the caller.
  auto out = feed(callee, answer);
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CALL_REQUEST, callee.id);
  EXPECT_TRUE(caller.conn->take().empty());

  // Asked: passed on once as CALL.
  EXPECT_TRUE(feed(caller, makePacket(CALL, caller.id, callee.id)).empty());
  ASSERT_EQ(callee.conn->take().size(), 1u);
  EXPECT_TRUE(feed(callee, answer).empty());
  auto got = caller.conn->take();
  ASSERT_EQ(got.size(), 1u);
  const Packet fwd = asPacket(got[0]);
  EXPECT_EQ(fwd.type, CALL);
  EXPECT_EQ(fwd.status, 1);
  EXPECT_EQ(getSrc(fwd), callee.id);
  EXPECT_EQ(getDest(fwd), caller.id);

  // Answered already: a second answer is refused.
  out = feed(callee, answer);
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CALL_REQUEST, callee.id);
  EXPECT_TRUE(caller.conn->take().empty());

  // Both ends are now in a recorded call: a CALL to either is refused.
  out = feed(other, makePacket(CALL, other.id, callee.id));
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CALL, other.id);
}

// Each refused CALL gets the refusal and leaves its reason in the log; the
// callee hears nothing.
TEST_F(PacketHandlerTest, CallRefusalsAndTheirLogLines) {
  Peer caller, callee, gone, noCert, busyA, busyB;
  noCert.ctx.peerCertificate.reset();
  for (Peer* p : {&caller, &callee, &gone, &noCert, &busyA, &busyB}) registerPeer(*p);
  endServlet(srv, gone.ctx);
  {
    MutexLock hold(registryLock);
    calls.startConnection(busyA.id, busyB.id);
  }
  struct Row {
    const char* name;
    int32_t src, dest;
    std::string log;
  };
  const Row rows[] = {
      {"unaccepted sender", 0, callee.id, ""},
      {"callee never registered", caller.id, 50, "Not registered client 50\nclient or ssl or cert is 0\n"},
      {"callee's servlet ended: its id is free", caller.id, gone.id,
       "Not registered client 3\nclient or ssl or cert is 0\n"},
      // The id as stored: the four big-endian bytes read in host order.
      {"callee without a certificate", caller.id, noCert.id,
       "No Client certificate client 4000000\nclient or ssl or cert is 0\n"},
      {"callee in a recorded call", caller.id, busyB.id, "client or ssl or cert is 0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    const auto out = feed(caller, makePacket(CALL, row.src, row.dest));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CALL, row.src);
    EXPECT_EQ(log, row.log);
    for (Peer* p : {&callee, &noCert, &busyB}) EXPECT_TRUE(p->conn->take().empty());
  }
}

// A question that never reached the callee cannot be answered later.
TEST_F(PacketHandlerTest, QuestionLostOnTheWayIsForgotten) {
  Peer caller, callee;
  registerPeer(caller);
  registerPeer(callee);
  callee.conn->setGone();
  log.clear();
  EXPECT_TRUE(feed(caller, makePacket(CALL, caller.id, callee.id)).empty());
  EXPECT_EQ(log, "creating packet\n");
  Packet answer = makePacket(CALL_REQUEST, callee.id, caller.id);
  answer.status = 1;
  feed(callee, answer);
  EXPECT_TRUE(caller.conn->take().empty());
  MutexLock hold(registryLock);
  EXPECT_EQ(calls.isConnected(caller.id), 0);
}

TEST_F(PacketHandlerTest, RefusingAnswerIsPassedOnButRecordsNoCall) {
  Peer caller, callee, other;
  registerPeer(caller);
  registerPeer(callee);
  registerPeer(other);
  EXPECT_TRUE(feed(caller, makePacket(CALL, caller.id, callee.id)).empty());
  callee.conn->take();
  Packet answer = makePacket(CALL_REQUEST, callee.id, caller.id);
  answer.status = 0;
  EXPECT_TRUE(feed(callee, answer).empty());
  auto got = caller.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(asPacket(got[0]).status, 0);
  // Neither end is busy, and there is no call to end or to carry data.
  {
    MutexLock hold(registryLock);
    EXPECT_EQ(calls.isConnected(caller.id), 0);
    EXPECT_EQ(calls.isConnected(callee.id), 0);
  }
  EXPECT_TRUE(feed(other, makePacket(CALL, other.id, caller.id)).empty());
  EXPECT_EQ(caller.conn->take().size(), 1u);  // the new question
  for (uint8_t type : {DATA, END_CALL}) {
    const auto out = feed(caller, makePacket(type, caller.id, callee.id));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], type, caller.id);
    EXPECT_TRUE(callee.conn->take().empty());
  }
}

// A call from the question to its end: DATA flows both ways while it runs,
// END_CALL ends it (the duration printed and logged) and is passed on, and
// afterwards nothing more is relayed between the two.
TEST_F(PacketHandlerTest, CallCarriesDataUntilItsEnd) {
  Peer caller, callee;
  registerPeer(caller);
  registerPeer(callee);
  EXPECT_TRUE(feed(caller, makePacket(CALL, caller.id, callee.id)).empty());
  callee.conn->take();
  Packet answer = makePacket(CALL_REQUEST, callee.id, caller.id);
  answer.status = 1;
  EXPECT_TRUE(feed(callee, answer).empty());
  ASSERT_EQ(caller.conn->take().size(), 1u);
  EXPECT_TRUE(feed(caller, makePacket(DATA, caller.id, callee.id)).empty());
  EXPECT_EQ(callee.conn->take().size(), 1u);
  EXPECT_TRUE(feed(callee, makePacket(DATA, callee.id, caller.id)).empty());
  EXPECT_EQ(caller.conn->take().size(), 1u);
  log.clear();
  EXPECT_TRUE(feed(callee, makePacket(END_CALL, callee.id, caller.id)).empty());
  EXPECT_NE(lastTrace.find("Call Duration between 1 and 2: "), std::string::npos);
  EXPECT_EQ(log.rfind("Call Duration between 1 and 2: ", 0), 0u) << log;
  auto got = caller.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(asPacket(got[0]).type, END_CALL);
  const auto out = feed(caller, makePacket(DATA, caller.id, callee.id));
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], DATA, caller.id);
  EXPECT_NE(lastTrace.find("No call between 1 and 2\n"), std::string::npos);
  EXPECT_TRUE(callee.conn->take().empty());
}

// A client that goes ends its calls and its questions: the other end of the
// call hears END_CALL from it, a caller still waiting hears a refusal from
// it, and its id is free again for someone else.
TEST_F(PacketHandlerTest, DepartureEndsCallsAndQuestions) {
  Peer a, b, c, d;
  for (Peer* p : {&a, &b, &c, &d}) registerPeer(*p);
  // a and b in a call; c waits for d's answer.
  EXPECT_TRUE(feed(a, makePacket(CALL, a.id, b.id)).empty());
  b.conn->take();
  Packet answer = makePacket(CALL_REQUEST, b.id, a.id);
  answer.status = 1;
  EXPECT_TRUE(feed(b, answer).empty());
  a.conn->take();
  EXPECT_TRUE(feed(c, makePacket(CALL, c.id, d.id)).empty());
  d.conn->take();

  for (Peer* gone : {&a, &d}) {
    log.clear();
    ::testing::internal::CaptureStdout();
    endServlet(srv, gone->ctx);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("Client " + std::to_string(gone->id) + " has left\n"), std::string::npos);
    if (gone == &a) {
      EXPECT_NE(trace.find("Call Duration between 1 and 2: "), std::string::npos);
      EXPECT_EQ(log.rfind("Call Duration between 1 and 2: ", 0), 0u) << log;
    }
  }
  auto toB = b.conn->take();
  ASSERT_EQ(toB.size(), 1u);
  const Packet end = asPacket(toB[0]);
  EXPECT_EQ(end.type, END_CALL);
  EXPECT_EQ(getSrc(end), a.id);
  EXPECT_EQ(getDest(end), b.id);
  DepartureReason reason = DepartureReason::kOther;
  EXPECT_TRUE(readDeparture(end, reason));
  EXPECT_EQ(reason, DepartureReason::kConnectionEnded);
  auto toC = c.conn->take();
  ASSERT_EQ(toC.size(), 1u);
  const Packet refusal = asPacket(toC[0]);
  EXPECT_EQ(refusal.type, CALL);
  EXPECT_EQ(refusal.status, 0);
  EXPECT_EQ(getSrc(refusal), d.id);
  EXPECT_EQ(getDest(refusal), c.id);

  MutexLock hold(registryLock);
  EXPECT_EQ(calls.isConnected(b.id), 0);
  EXPECT_EQ(clients.getClientID(a.id), 0);
  EXPECT_EQ(clients.getClientID(d.id), 0);
  // A freed id comes back only once the ids after it have been given.
  EXPECT_EQ(clients.getNewID(), 5);
}

// The departure notice says why: told apart from a hang-up, which the
// client sends with a zero payload and which is relayed as it came.
TEST_F(PacketHandlerTest, DepartureNoticeCarriesTheReason) {
  struct Row {
    const char* name;
    DepartureReason reason;
    const char* trace;
  };
  const Row rows[] = {
      {"connection ended", DepartureReason::kConnectionEnded, " has left\n"},
      {"certificate revoked", DepartureReason::kCertificateRevoked, " has left: its certificate was revoked\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer a, b;
    registerPeer(a);
    registerPeer(b);
    {
      MutexLock hold(registryLock);
      calls.startConnection(a.id, b.id);
    }
    a.ctx.departure = row.reason;
    ::testing::internal::CaptureStdout();
    endServlet(srv, a.ctx);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("Client " + std::to_string(a.id) + row.trace), std::string::npos) << trace;
    const auto got = b.conn->take();
    ASSERT_EQ(got.size(), 1u);
    Packet expected = makePacket(END_CALL, a.id, b.id);
    std::memcpy(expected.payload, "OVGONE01", 8);
    expected.payload[8] = static_cast<uint8_t>(row.reason);
    EXPECT_EQ(got[0], Bytes(asBytes(expected), asBytes(expected) + kPacketSize));
    endServlet(srv, b.ctx);
  }

  // A hang-up of the peer's own carries no marker.
  Peer a, b;
  registerPeer(a);
  registerPeer(b);
  {
    MutexLock hold(registryLock);
    calls.startConnection(a.id, b.id);
  }
  EXPECT_TRUE(feed(a, makePacket(END_CALL, a.id, b.id)).empty());
  const auto got = b.conn->take();
  ASSERT_EQ(got.size(), 1u);
  DepartureReason reason = DepartureReason::kOther;
  EXPECT_FALSE(readDeparture(asPacket(got[0]), reason));
}

// The CRL reply: the CRLs' bytes in as many packets as they take, for a
// registered sender only; an older reader's echo is never what it gets.
TEST_F(PacketHandlerTest, CrlRequestGetsTheCrlsInPieces) {
  Peer a, stranger;
  registerPeer(a);
  std::string big(2500, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 7);
  struct Row {
    const char* name;
    CrlSource source;
    std::string expect;
    std::size_t packets;
  };
  const Row rows[] = {
      {"no source", CrlSource{}, "", 1},
      {"no CRL file", [] { return std::shared_ptr<const std::string>(); }, "", 1},
      {"an empty list", [] { return std::make_shared<const std::string>(); }, "", 1},
      {"one piece exactly", [] { return std::make_shared<const std::string>(kPayloadSize, 'c'); },
       std::string(kPayloadSize, 'c'), 1},
      {"three pieces", [big] { return std::make_shared<const std::string>(big); }, big, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    srv.crls = row.source;
    Packet req = crlRequest(a.id, kServerId);
    req.reserved1 = 0x44;  // built anew, not carried over
    const auto out = feed(a, req);
    ASSERT_EQ(out.size(), row.packets);
    CrlAssembler assembler;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].size(), kPacketSize);
      const Packet p = asPacket(out[i]);
      EXPECT_EQ(p.type, CRL);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(p.reserved1, 0);
      EXPECT_EQ(p.more, i + 1 < out.size() ? 1 : 0);
      EXPECT_EQ(getSrc(p), kServerId);
      EXPECT_EQ(getDest(p), a.id);
      EXPECT_EQ(assembler.add(p), i + 1 < out.size() ? CrlAssembler::Result::kMore : CrlAssembler::Result::kDone);
    }
    EXPECT_EQ(assembler.der(), row.expect);
    EXPECT_NE(lastTrace.find("CRL for client 1: " + std::to_string(row.expect.size()) + " bytes"), std::string::npos)
        << lastTrace;
  }
  // Not registered on this connection: the refusal of its type.
  for (const int32_t src : {0, a.id, 42}) {
    SCOPED_TRACE(src);
    const auto out = feed(stranger, crlRequest(src, kServerId));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CRL, src);
    CrlAssembler assembler;
    EXPECT_EQ(assembler.add(asPacket(out[0])), CrlAssembler::Result::kRefused);
  }
}

TEST_F(PacketHandlerTest, RelaysAreTheRecordAsReceived) {
  Peer a, b;
  registerPeer(a);
  registerPeer(b);
  {
    MutexLock hold(registryLock);
    calls.startConnection(b.id, a.id);
  }
  Packet data = makePacket(DATA, a.id, b.id);
  data.reserved1 = 0x33;
  data.reserved2 = 0x4455;
  setLength(data, 300);
  for (std::size_t i = 0; i < kPayloadSize; ++i) data.payload[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_TRUE(feed(a, data).empty());
  auto got = b.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(asBytes(data), asBytes(data) + kPacketSize));

  // A short record travels zero-filled to 1024 bytes.
  EXPECT_TRUE(feed(a, &data, 20).empty());
  got = b.conn->take();
  ASSERT_EQ(got.size(), 1u);
  Bytes expected(asBytes(data), asBytes(data) + 20);
  expected.resize(kPacketSize, 0);
  EXPECT_EQ(got[0], expected);
}

TEST_F(PacketHandlerTest, RelayRefusals) {
  Peer a, b;
  registerPeer(a);
  registerPeer(b);
  struct Row {
    const char* name;
    uint8_t type;
    int32_t src, dest;
    const char* trace;
  };
  const Row rows[] = {
      {"DATA to an id never given", DATA, 1, 50, "Not registered client 50\n"},
      {"DATA from another's id", DATA, 2, 1, ""},
      {"END_CALL to an id never given", END_CALL, 1, 50, "Not registered client 50\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = feed(a, makePacket(row.type, row.src, row.dest));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], row.type, row.src);
    EXPECT_NE(lastTrace.find(row.trace), std::string::npos);
  }
  // Outside a call nothing is relayed between two registered clients.
  for (uint8_t type : {DATA, END_CALL}) {
    const auto out = feed(a, makePacket(type, a.id, b.id));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], type, a.id);
    EXPECT_NE(lastTrace.find("No call between 1 and 2\n"), std::string::npos);
  }
  // After b's servlet ends its id is free: nothing can reach it.
  endServlet(srv, b.ctx);
  const auto out = feed(a, makePacket(DATA, a.id, b.id));
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], DATA, a.id);
  EXPECT_NE(lastTrace.find("Not registered client 2\n"), std::string::npos);
  EXPECT_TRUE(b.conn->take().empty());
}

TEST_F(PacketHandlerTest, SingleByteSevenIsAnEndCallRefusal) {
  Peer a;
  registerPeer(a);
  const uint8_t seven = 7;
  const auto out = feed(a, &seven, 1);
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], END_CALL, 0);
}

TEST_F(PacketHandlerTest, TextReplies) {
  Peer a;
  struct Row {
    const char* name;
    Bytes in;
    Bytes expectPrefix;
    bool ends;
  };
  // The text and "\n\n" are cut together to 1023 bytes, as snprintf cuts.
  auto textOf = [](std::size_t n) {
    Bytes t(n, 'z');
    t[0] = 200;
    return t;
  };
  auto echoOf = [](Bytes t) {
    t.push_back('\n');
    t.push_back('\n');
    t.resize(std::min<std::size_t>(t.size(), kPacketSize - 1));
    return t;
  };
  Bytes term = {TERMINATE, 1, 2, 3, 4, 5, 6, 7};
  const std::string termText = "Terminate Session\n\n";
  const Row rows[] = {
      {"type 6 with status 0", {6, 0, 9, 9}, {6, '\n', '\n'}, false},
      {"type 16", {16, 'h', 'i', 0, 'x'}, {16, 'h', 'i', '\n', '\n'}, false},
      {"1021 text bytes: both newlines", textOf(1021), echoOf(textOf(1021)), false},
      {"1022 text bytes: one newline", textOf(1022), echoOf(textOf(1022)), false},
      {"1023 text bytes: no newline", textOf(1023), echoOf(textOf(1023)), false},
      {"no zero byte at all", textOf(kPacketSize), textOf(kPacketSize - 1), false},
      {"TERMINATE", term, Bytes(termText.begin(), termText.end()), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StepResult result = StepResult::kContinue;
    const auto out = feed(a, row.in.data(), row.in.size(), &result);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), kPacketSize);
    Bytes expected = row.expectPrefix;
    expected.resize(kPacketSize, 0);
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(result == StepResult::kEnd, row.ends);
  }
}

TEST_F(PacketHandlerTest, TraceOfAHelloReply) {
  Peer a;
  Packet hello = makePacket(HELLO, 0, 0);
  std::memcpy(hello.payload, "Pmfg", 5);
  hello.payload[20] = 0x80;
  const auto out = feed(a, hello);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(asPacket(out[0]).status, 1);
  std::string dump;
  const Packet r = asPacket(out[0]);
  for (int i = 0; i < 100; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x ", static_cast<int>(static_cast<signed char>(asBytes(r)[i])));
    dump += b;
  }
  EXPECT_EQ(lastTrace, "buf[0]=2\n\nReply message:1024:" + dump + "\n1024 ");
  EXPECT_NE(lastTrace.find("ffffff80 "), std::string::npos);
}

// Random records of 1 to 1024 bytes across registered and unregistered fake
// connections: every write the server makes is one whole 1024-byte record.
TEST_F(PacketHandlerTest, RandomRecordsNeverYieldOversizedWrites) {
  std::vector<Peer> peers(4);
  registerPeer(peers[0]);
  registerPeer(peers[1]);
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    Peer& from = peers[rng() % peers.size()];
    const std::size_t n = 1 + rng() % kPacketSize;
    Bytes rec(n);
    for (auto& b : rec) b = static_cast<uint8_t>(rng());
    rec[0] = static_cast<uint8_t>(rng() % 16);  // mostly known types, the conference ones among them
    if (n >= 12 && rng() % 2 == 0) {
      storeBe32(rec.data() + 4, static_cast<int32_t>(rng() % 4));
      storeBe32(rec.data() + 8, static_cast<int32_t>(rng() % 4));
    }
    StepResult result;
    feed(from, rec.data(), rec.size(), &result);
    if (result == StepResult::kEnd) endServlet(srv, from.ctx);
    for (Peer& p : peers) {
      for (const Bytes& w : p.conn->take()) ASSERT_EQ(w.size(), kPacketSize);
    }
  }
}

}  // namespace
}  // namespace orvex
