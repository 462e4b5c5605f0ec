/*
 * Handles one received record of the relay protocol. handlePacket copies the bytes into a Step,
 * resolveSender checks the claimed source against the connection, and the handler for the type
 * either prepares a reply or writes to another client and switches the reply off. The registries
 * and the table of unanswered call questions are used under registryLock; records are written
 * after it is released. Log text and traces gather in the Step and go out at the end, except that
 * handleCall logs before it writes to the callee.
 */
#include "server/packet_handler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/packet.h"
#include "protocol/trace.h"
#include "server/ssl_server.h"

namespace orvex {

namespace {

constexpr char kRegistered[] = "New User Registered";
constexpr char kRegistrationFailed[] = "New User Registration Failed";
constexpr char kTerminate[] = "Terminate Session\n\n";
constexpr std::size_t kDumpBytes = 100;

// Step: the buffers and outputs of handling one packet.
struct Step {
  SSLServer& srv;
  ServletContext& ctx;
  uint8_t readBuf[kPacketSize];  // the record as received, zero-filled
  std::size_t bytesRead;
  Packet work;                   // the copy that becomes the reply
  uint8_t reply[kPacketSize];
  bool replyIsText = false;
  bool sendReply = true;
  int32_t sender = 0;            // accepted sender id, or 0
  std::string out;               // traces, one write after the step
  std::string logText;           // log lines, one write after the step

  // The traces of a step (two 100-byte dumps and a few lines) fit in this
  // much without the string growing several times over.
  Step(SSLServer& s, ServletContext& c) : srv(s), ctx(c) { out.reserve(2048); }
};

// Range check before an id is used as an index or a bit in askedCallee; ids start at 1, and 0
// stands for no client.
bool validId(int64_t id) { return id >= 1 && id <= ClientList::kMaxClients; }

// Turns the working copy into a refusal: status 0, an empty payload, addressed back to its own
// src. src must be copied to dest before setSrc overwrites it. type stays as received, so the
// client can tell which request was refused.
void refuse(Step& st) {
  Packet& p = st.work;
  std::memset(p.payload, 0, sizeof p.payload);
  p.status = 0;
  p.more = 0;
  std::memcpy(&p.dest, &p.src, sizeof p.dest);
  setSrc(p, st.srv.serverId());
}

void dumpRead(Step& st) {
  appendDump(st.out, st.readBuf, kDumpBytes, "%02x ", true);
}

// Sets sender only when the src id is registered to this very connection; an id held by another
// connection is not accepted. Otherwise sender stays 0, which the handlers that need a sender
// answer with a refusal.
void resolveSender(Step& st) {
  if (st.work.type < 1 || st.work.type > 7) return;
  MutexLock lock(st.srv.registryLock);
  const int64_t id = st.srv.clientList->getClientID(getSrc(st.work));
  if (id == 0) return;
  if (st.srv.clientList->getClientStream(id).get() != st.ctx.self.get()) return;
  st.srv.clientList->setActive(id);
  st.sender = static_cast<int32_t>(id);
}

// Does not look at sender, as a client may have no id yet. The reply carries the new id in dest,
// or status 0 and the failure text when add returns 0.
void handleRegister(Step& st) {
  const Packet& p = st.work;
  const std::size_t textLen =
      strnlen(reinterpret_cast<const char*>(p.payload), sizeof p.payload);
  appendf(st.logText, "Client Register New msg: \"%.*s\"\n", static_cast<int>(textLen),
          reinterpret_cast<const char*>(p.payload));
  int32_t r;
  {
    // getNewID and add as one step, so that each client's key is its id.
    MutexLock lock(st.srv.registryLock);
    const int64_t id = st.srv.clientList->getNewID();
    r = st.srv.clientList->add(id, st.ctx.peerCertificate.get(), st.ctx.self, st.out);
  }
  appendf(st.out, "New user: cid = %d\n", r);
  if (r != 0) {
    st.work.status = 1;
    // sizeof counts the closing zero, so 20 bytes go in and the text ends there whatever the
    // payload held before.
    std::memcpy(st.work.payload, kRegistered, sizeof kRegistered);
    setDest(st.work, r);
  } else {
    st.work.status = 0;
    std::memcpy(st.work.payload, kRegistrationFailed, sizeof kRegistrationFailed);
  }
  setSrc(st.work, st.srv.serverId());
}

void handleUserList(Step& st) {
  if (st.sender == 0) {
    refuse(st);
    return;
  }
  std::unique_ptr<uint8_t[]> list;
  int32_t len = 0;
  {
    MutexLock lock(st.srv.registryLock);
    list = st.srv.clientList->getClientList(st.sender, len, st.out);
  }
  appendf(st.out, "\n\tClient List:");
  appendDump(st.out, list.get(), static_cast<std::size_t>(len), "%x ", false);
  appendf(st.out, "\n");
  Packet& p = st.work;
  std::memset(p.payload, 0, sizeof p.payload);
  // At most 98 ids (392 bytes): the list always fits one packet.
  std::memcpy(p.payload, list.get(), std::min<std::size_t>(static_cast<std::size_t>(len),
                                                          sizeof p.payload));
  p.status = 1;
  p.more = 0;
  std::memcpy(&p.dest, &p.src, sizeof p.dest);
  setSrc(p, st.srv.serverId());
}

// Passes a call question on to the callee. Client 3 calling client 5 sets bit 3 in askedCallee[5];
// when 5 answers with dest 3, handleCallAnswer finds that bit, clears it and forwards the answer.
// callee stays null or is reset on each refusal, and that alone decides between refuse and the
// question.
void handleCall(Step& st) {
  const Packet& p = st.work;
  appendf(st.out, "client ID = %x\n", static_cast<unsigned>(rawDest(p)));
  std::shared_ptr<Connection> callee;
  int64_t calleeId;
  {
    MutexLock lock(st.srv.registryLock);
    ClientList& clients = *st.srv.clientList;
    calleeId = clients.getClientID(getDest(p));
    if (st.sender == 0) {
      // refused below, without a text
    } else if (calleeId == 0) {
      appendf(st.logText, "Not registered client %d\n", getDest(p));
      appendf(st.logText, "client or ssl or cert is 0\n");
    } else if (!(callee = clients.getClientStream(calleeId))) {
      appendf(st.logText, "No Client SSL connection client %x\n", static_cast<unsigned>(calleeId));
      appendf(st.logText, "client or ssl or cert is 0\n");
    } else if (clients.getClientCertificate(static_cast<int32_t>(calleeId)) == nullptr) {
      callee.reset();
      appendf(st.logText, "No Client certificate client %x\n", static_cast<unsigned>(rawDest(p)));
      appendf(st.logText, "client or ssl or cert is 0\n");
    } else if (st.srv.connectionList->isConnected(static_cast<int32_t>(calleeId)) != 0) {
      callee.reset();
      appendf(st.logText, "client or ssl or cert is 0\n");
    } else if (validId(calleeId) && validId(st.sender)) {
      // Set before the question is written: the callee's answer may be handled before writeRecord
      // returns, and would be refused without this bit.
      st.srv.askedCallee[static_cast<std::size_t>(calleeId)].set(
          static_cast<std::size_t>(st.sender));
    }
  }
  appendf(st.out, "client ID = %x\n", static_cast<unsigned>(calleeId));
  if (!callee) {
    refuse(st);
    return;
  }
  st.logText += "creating packet\n";
  appendf(st.out, "\n\tServer asking client %x for call receiving\n",
          static_cast<unsigned>(rawDest(p)));
  Packet question = zeroPacket();
  question.type = CALL_REQUEST;
  question.status = 1;
  question.more = 0;
  std::memcpy(&question.src, &p.src, sizeof question.src);
  std::memcpy(&question.dest, &p.dest, sizeof question.dest);
  // The caller's payload travels with the question (for instance an offer
  // the callee may answer); a caller that sends zeros gets a zero payload.
  std::memcpy(question.payload, p.payload, sizeof question.payload);
  // The caller gets no reply now; what it waits for is the callee's answer, sent by
  // handleCallAnswer.
  st.sendReply = false;
  st.srv.writeLog(st.logText);
  // Cleared so that handlePacket does not log the same lines again at the end.
  st.logText.clear();
  // Written outside the lock, so a slow callee does not hold up the registries; the shared pointer
  // keeps the connection alive meanwhile.
  if (callee->writeRecord(&question, sizeof question) <= 0) {
    // The callee is gone: no answer can come for this question.
    MutexLock lock(st.srv.registryLock);
    st.srv.askedCallee[static_cast<std::size_t>(calleeId)].reset(
        static_cast<std::size_t>(st.sender));
  }
}

// The roles are reversed from handleCall: the sender is the callee and dest names the caller. The
// bit is tested and cleared under one lock, so of two answers to one question only the first
// passes.
void handleCallAnswer(Step& st) {
  const Packet& p = st.work;
  std::shared_ptr<Connection> caller;
  int64_t callerId;
  {
    MutexLock lock(st.srv.registryLock);
    ClientList& clients = *st.srv.clientList;
    callerId = clients.getClientID(getDest(p));
    appendf(st.out, "client ID = %x\n", static_cast<unsigned>(callerId));
    if (st.sender == 0) {
      // refused below, without a text
    } else if (callerId == 0) {
      appendf(st.out, "Not registered client %d\n", getDest(p));
    } else if (!(caller = clients.getClientStream(callerId))) {
      appendf(st.out, "No Client SSL connection client %x\n", static_cast<unsigned>(callerId));
    } else if (clients.getClientCertificate(static_cast<int32_t>(callerId)) == nullptr) {
      caller.reset();
      appendf(st.out, "No Client certificate client %x\n", static_cast<unsigned>(rawDest(p)));
    } else if (!validId(callerId) ||
               !st.srv.askedCallee[static_cast<std::size_t>(st.sender)].test(
                   static_cast<std::size_t>(callerId))) {
      // Only the answer to a question actually asked, and not answered yet.
      caller.reset();
    } else {
      st.srv.askedCallee[static_cast<std::size_t>(st.sender)].reset(
          static_cast<std::size_t>(callerId));
      // Recorded whatever the answer says, so a refused call still counts.
      st.srv.connectionList->startConnection(
          static_cast<int32_t>(clients.getClientID(getSrc(p))), static_cast<int32_t>(callerId));
    }
  }
  if (!caller) {
    refuse(st);
    return;
  }
  appendf(st.out, "\n\tResponse %d bytes from callee::", static_cast<int>(st.bytesRead));
  dumpRead(st);
  appendf(st.out, "\n");
  if (p.status == 1) appendf(st.out, "\tCallee is ready to talk\n");
  appendf(st.out, "\n\tCallee is ready to talk %d -> %d", getSrc(p), getDest(p));
  Packet answer = st.work;
  // The caller gets the answer under the type of its own request, with the callee's status and
  // payload.
  answer.type = CALL;
  st.sendReply = false;
  static_cast<void>(caller->writeRecord(&answer, sizeof answer));
}

// Serves DATA directly and END_CALL through handleEndCall. The whole of readBuf is sent, even for
// a short record, whose missing bytes are zeros.
void relay(Step& st) {
  const Packet& p = st.work;
  std::shared_ptr<Connection> receiver;
  {
    MutexLock lock(st.srv.registryLock);
    const int64_t receiverId = st.srv.clientList->getClientID(getDest(p));
    if (st.sender == 0) {
      // refused below, without a text
    } else if (receiverId == 0) {
      appendf(st.out, "Not registered client %d\n", getDest(p));
    } else if (!(receiver = st.srv.clientList->getClientStream(receiverId))) {
      appendf(st.out, "No Client SSL connection client %x\n", static_cast<unsigned>(receiverId));
    }
  }
  if (!receiver) {
    refuse(st);
    return;
  }
  appendf(st.out, "\nData: Reply message:%ld:", static_cast<long>(kPacketSize));
  dumpRead(st);
  appendf(st.out, "\n");
  st.sendReply = false;
  // The relay is the record exactly as received.
  static_cast<void>(receiver->writeRecord(st.readBuf, sizeof st.readBuf));
}

// A call recorded between the two ids is ended before the other side is told, so a new call made
// on that news does not meet the old entry. The lock's block closes first because relay takes
// registryLock itself.
void handleEndCall(Step& st) {
  if (st.sender != 0) {
    MutexLock lock(st.srv.registryLock);
    const auto a = static_cast<int32_t>(st.srv.clientList->getClientID(getSrc(st.work)));
    const auto b = static_cast<int32_t>(st.srv.clientList->getClientID(getDest(st.work)));
    if (st.srv.connectionList->hasConnection(a, b) == 1) {
      st.srv.connectionList->terminateConnection(a, b, st.out);
    }
  }
  relay(st);
}

void handleTerminate(Step& st) {
  std::memcpy(st.reply, kTerminate, sizeof kTerminate - 1);
  st.replyIsText = true;
  // One past the limit makes handlePacket return kEnd once the reply has been sent. It works
  // because handlePacket zeroes the count before the handler runs, not after.
  st.ctx.failedReads = kMaxFailedReads + 1;
}

void handleOther(Step& st) {
  const char* text = reinterpret_cast<const char*>(st.readBuf);
  // The text, "\n\n" and a zero byte fit the record: at most 1021 bytes.
  const std::size_t len = std::min(strnlen(text, sizeof st.readBuf), kPacketSize - 3);
  appendf(st.out, "Client msg: \"%.*s\"\n", static_cast<int>(len), text);
  std::memcpy(st.reply, text, len);
  st.reply[len] = '\n';
  st.reply[len + 1] = '\n';
  st.replyIsText = true;
}

void sendReply(Step& st) {
  if (!st.replyIsText) std::memcpy(st.reply, &st.work, sizeof st.reply);
  appendf(st.out, "\nReply message:%ld:", static_cast<long>(kPacketSize));
  appendDump(st.out, st.reply, kDumpBytes, "%02x ", true);
  const int r = st.ctx.self->writeRecord(st.reply, sizeof st.reply);
  appendf(st.out, "\n%d ", r);
}

}  // namespace

StepResult handlePacket(SSLServer& srv, ServletContext& ctx, const uint8_t* bytes, std::size_t n) {
  Step st(srv, ctx);
  // A short record reads as zeros past its end and a longer one is cut to kPacketSize, so the
  // handlers can work on a whole packet.
  std::memset(st.readBuf, 0, sizeof st.readBuf);
  st.bytesRead = std::min(n, sizeof st.readBuf);
  if (bytes != nullptr && st.bytesRead > 0) std::memcpy(st.readBuf, bytes, st.bytesRead);
  std::memset(st.reply, 0, sizeof st.reply);
  std::memcpy(&st.work, st.readBuf, sizeof st.work);
  // Traced as a signed byte: a type of 200 appears as -56.
  appendf(st.out, "buf[0]=%d\n", static_cast<int>(static_cast<signed char>(st.work.type)));

  resolveSender(st);
  ctx.failedReads = 0;
  switch (st.work.type) {
    case REGISTER: handleRegister(st); break;
    case USER_LIST: handleUserList(st); break;
    case HELLO: st.work.status = 1; break;
    case CALL: handleCall(st); break;
    case CALL_REQUEST: handleCallAnswer(st); break;
    case DATA: relay(st); break;
    case END_CALL: handleEndCall(st); break;
    case TERMINATE: handleTerminate(st); break;
    default: handleOther(st); break;
  }
  if (st.sendReply) sendReply(st);
  srv.writeLog(st.logText);
  writeAll(stdout, st.out, true);
  return ctx.failedReads > kMaxFailedReads ? StepResult::kEnd : StepResult::kContinue;
}

// Changes the client list under the lock because handlers of other connections look up streams in
// it. One that already took a shared pointer keeps the connection alive until its write is done.
void endServlet(SSLServer& srv, ServletContext& ctx) {
  {
    MutexLock lock(srv.registryLock);
    if (srv.clientList) srv.clientList->clearClientStream(ctx.self.get());
  }
  ctx.peerCertificate.reset();
}

}  // namespace orvex
