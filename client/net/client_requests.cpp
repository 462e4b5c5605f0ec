// Client: the requests to the server, registration, the list of active
// users (which starts the listener thread) and the call request.
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/e2e/e2e_offer.h"
#include "client/keystream/keystream_offer.h"
#include "client/keystream/shared_key.h"
#include "client/output/client_output.h"
#include "protocol/cert_names.h"
#include "protocol/conference_wire.h"
#include "protocol/crl_packets.h"
#include "protocol/foreign_text.h"
#include "protocol/text_format.h"
#include "protocol/user_names.h"

namespace orvex {

namespace {

int pid() { return static_cast<int>(getpid()); }

// arrivesUnasked: the types that reach a client without a request of its
// own: a call request, the answer to a call, relayed chat and call ends.
bool arrivesUnasked(uint8_t type) {
  return type == CALL_REQUEST || type == CALL || type == DATA || type == END_CALL || type == CONF_INVITE ||
         type == CONF_MEMBERS || type == CONF_LINK || type == CONF_FRAME;
}

}  // namespace

int Client::registerToServer(unsigned char* /*unused*/, int* /*unusedLen*/) {
  Packet request = zeroPacket();
  request.type = REGISTER;
  outf("Client %d: Registering to server...\n", pid());
  writePacket(request);
  Packet reply;
  const int replyBytes = readReply(reply);

  int result = kNotRegistered;
  if (reply.status != 0) {
    clientId = getDest(reply);
    serverId = getSrc(reply);
    calls_.setIds(clientId, serverId);
    logf(log, "CLIENT: Register on server..SUCCESS wih client ID = %d\n", clientId);
    logf(log, "CLIENT: Register on server..SUCCESS \n");
    result = kRegistered;
    // Before any call: the revocations that peers are checked against.
    fetchServerCrls();
    fetchFeatures();
    // From now on the listener reads the connection, at the menu too, so a
    // server that goes away or closes this connection is noticed at once.
    startListener();
  } else {
    logf(log, "CLIENT:: Register on server.. FAILURE");
    if (replyBytes == 0) {
      noteStartFailure(StartFailure::Kind::kUnreachable,
                       "the server " + serverAddress() + " closed the connection at registration");
    } else {
      // The server's own words, shown as a name is: printable only.
      const char* said = reinterpret_cast<const char*>(reply.payload);
      noteStartFailure(StartFailure::Kind::kUnreachable,
                       "the server " + serverAddress() + " refused the registration: " +
                           foreignText(std::string(said, strnlen(said, kPayloadSize)), 100));
    }
  }
  std::string text;
  appendf(text, "Client %d: ServerResponse:\n", pid());
  // Byte by byte, zero bytes included, as the server's answer text reads;
  // each through the gate, so no byte of it acts on the terminal.
  for (std::size_t i = 0; i < 100; ++i) {
    appendForeign(text, std::string_view(reinterpret_cast<const char*>(reply.payload + i), 1));
    text += ' ';
  }
  text += '\n';
  out(text);
  return result;
}

int Client::getActiveUserList(std::unique_ptr<ClientInfo>& list, int* /*count*/) {
  list.reset();
  Packet request = zeroPacket();
  request.type = USER_LIST;
  setSrc(request, clientId);
  setDest(request, serverId);
  // Asks for the names as well; a server that does not know the marker
  // answers with the ids alone.
  markNamesRequest(request);
  std::string heading;
  appendf(heading, "Client %d: get Active user list\n", pid());
  appendf(heading, "Client %d: get Active user list\n", clientId);
  out(heading);
  // Once the listener runs it is the connection's only reader: the replies
  // reach this thread through the mailbox, open before the request leaves.
  const bool fromListener = listenerThread != 0;
  if (fromListener) listReplies_.open();
  writePacket(request);

  std::map<int32_t, std::string> names;
  for (bool more = true; more;) {
    Packet reply;
    const bool got = nextListReply(reply, fromListener);
    more = got && reply.more != 0;
    std::string text;
    appendf(text, "Client %d: ServerResponse:\n", pid());
    appendDump(text, asBytes(reply), 100, DumpStyle::kPlain);
    appendf(text, "Client %d: ServerResponse:\n", pid());
    appendDump(text, reply.payload, 100, DumpStyle::kPlain);
    text += '\n';
    if (readNamePacket(reply, names)) {
      out(text);
      continue;
    }
    appendf(text, "id:%d\n", loadBe32(reply.payload));
    for (std::size_t word = 0; word < kIdsPerPacket; ++word) {
      const int32_t id = loadBe32(reply.payload + 4 * word);
      if (id == 0) break;
      std::unique_ptr<ClientInfo> node(new (std::nothrow) ClientInfo());
      if (!node) {
        out(text);
        out("Outof memory\n");
        if (fromListener) listReplies_.close();
        return kFailed;
      }
      node->id = id;
      appendf(text, "User: %d\t", id);
      node->next = std::move(list);
      list = std::move(node);
    }
    out(text);
  }
  if (fromListener) listReplies_.close();
  {
    // Kept as sent: the caller's channel compares them with certificate names.
    MutexLock hold(namesLock_);
    certNames_ = names;
  }
  std::map<int32_t, std::string> shown;
  for (ClientInfo* node = list.get(); node != nullptr; node = node->next.get()) {
    // A certificate may hold anything: only printable characters are shown.
    if (auto it = names.find(node->id); it != names.end()) {
      node->name = foreignText(it->second, kMaxNameBytes);
      shown[node->id] = node->name;
    }
  }
  {
    // The names a call with one of these users shows for them.
    MutexLock hold(namesLock_);
    listedNames_ = std::move(shown);
  }

  std::string summary = "List of Active users:are:\t";
  for (const ClientInfo* node = list.get(); node != nullptr; node = node->next.get()) {
    appendf(summary, "%d\t", node->id);
  }
  summary += '\n';
  out(summary);

  return kOk;
}

void Client::fetchServerCrls() {
  if (!e2eContext_ || !ssl) return;
  if (!writePacket(crlRequest(clientId, serverId))) return;
  CrlAssembler reply;
  CrlAssembler::Result r = CrlAssembler::Result::kMalformed;
  for (;;) {
    Packet p;
    if (readOwnReply(p, kListReplyTimeoutMs) == 0) {
      logf(log, "CLIENT %d: no answer to the request for CRLs\n", pid());
      return;
    }
    r = reply.add(p);
    if (r != CrlAssembler::Result::kMore) break;
  }
  switch (r) {
    case CrlAssembler::Result::kDone: {
      if (reply.der().empty()) {
        logf(log, "CLIENT %d: the server checks no CRL and hands out none\n", pid());
        return;
      }
      std::string report;
      if (!e2eContext_->addCrls(reply.der(), &report)) {
        // Dropped ones refuse no one: the peers of that CA are then not
        // checked, which the call's own line says.
        notice("WARNING: a revocation list from the server was not taken: " + report);
        return;
      }
      logf(log, "CLIENT %d: CRLs from the server: %s\n", pid(), report.c_str());
      return;
    }
    case CrlAssembler::Result::kNotSupported:
      logf(log, "CLIENT %d: the server hands out no CRLs (an older version)\n", pid());
      return;
    case CrlAssembler::Result::kRefused:
    case CrlAssembler::Result::kMalformed:
    case CrlAssembler::Result::kMore:
    default:
      logf(log, "CLIENT %d: the server's answer to the request for CRLs cannot be read\n", pid());
      return;
  }
}

void Client::startListener() {
  if (listenerThread != 0) return;
  listenerActive_ = true;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sslListener, this) == 0) {
    listenerThread = thread;
  } else {
    listenerActive_ = false;
    logf(log, "CLIENT %d: listener thread could not be started\n", pid());
  }
}

std::string Client::certName(int32_t id) {
  MutexLock hold(namesLock_);
  const auto it = certNames_.find(id);
  return it != certNames_.end() ? it->second : std::string();
}

bool Client::nextListReply(Packet& p, bool fromListener) {
  if (fromListener) {
    const ReplyMailbox::Take t = listReplies_.take(p, kListReplyTimeoutMs);
    if (t == ReplyMailbox::Take::kOk) return true;
    p = zeroPacket();
    if (t == ReplyMailbox::Take::kTimedOut) {
      logf(log, "CLIENT %d: no user list reply from the server within %d s\n", pid(), kListReplyTimeoutMs / 1000);
    }
    return false;
  }
  if (readOwnReply(p, -1) != 0) return true;
  // The connection is gone before the listener could see it go.
  if (!ssl || ssl->peerClosed()) markConnectionLost();
  return false;
}

int Client::readOwnReply(Packet& p, int timeoutMs) {
  for (;;) {
    int n = 0;
    if (timeoutMs < 0) {
      n = readReply(p);
    } else {
      p = zeroPacket();
      const IoResult got = ssl ? ssl->readWithin(&p, sizeof p, timeoutMs) : IoResult{IoStatus::kClosed, -1};
      if (got.status == IoStatus::kOk) n = got.bytes;
      if (n == 0) ERR_clear_error();
    }
    if (n == 0) return 0;
    // Someone may call, or relay to this client, between the packets of
    // a reply: such a packet is handled as the listener, which does not
    // run yet, would handle it. Anything else is taken as the reply.
    if (n != static_cast<int>(kPacketSize) || !arrivesUnasked(p.type)) return n;
    Packet answer;
    if (listenerStep(&p, sizeof p, answer) && answer.type != 0) writePacket(answer);
  }
}

std::string Client::listedName(int32_t id) {
  MutexLock hold(namesLock_);
  const auto it = listedNames_.find(id);
  return it != listedNames_.end() ? it->second : std::string();
}

void Client::fetchFeatures() {
  // Without the end-to-end context this client can hold no conference: it
  // asks nothing, and the server takes it for one that cannot join.
  if (!ssl || !e2eContext_) return;
  if (!writePacket(featuresRequest(clientId, serverId, kFeatureConferences))) return;
  Packet p;
  if (readOwnReply(p, kListReplyTimeoutMs) == 0) {
    logf(log, "CLIENT %d: no answer to the question of the server's features\n", static_cast<int>(getpid()));
    return;
  }
  const std::optional<uint32_t> bits = readFeaturesReply(p);
  const bool holds = bits && (*bits & kFeatureConferences) != 0;
  calls_.setServerConferences(holds);
  logf(log, "CLIENT %d: the server %s conferences\n", static_cast<int>(getpid()), holds ? "holds" : "cannot hold");
}

int32_t Client::idFor(const std::string& who) {
  if (!who.empty() && std::all_of(who.begin(), who.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return who.size() <= 9 ? static_cast<int32_t>(std::stol(who)) : 0;
  }
  MutexLock hold(namesLock_);
  int32_t found = 0;
  for (const auto& entry : listedNames_) {
    if (entry.second != who) continue;
    if (found != 0) return 0;  // listed twice: the id says which
    found = entry.first;
  }
  return found;
}

}  // namespace orvex
