// Client: the requests to the server, registration, the list of active
// users (which starts the listener thread) and the call request.
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "client/client.h"
#include "client/client_output.h"
#include "client/keystream_offer.h"
#include "protocol/text_format.h"

namespace orvex {

namespace {

int pid() { return static_cast<int>(getpid()); }

}  // namespace

int Client::registerToServer(unsigned char* /*unused*/, int* /*unusedLen*/) {
  Packet request = zeroPacket();
  request.type = REGISTER;
  outf("Client %d: Registering to server...\n", pid());
  writePacket(request);
  Packet reply;
  readReply(reply);

  int result = kNotRegistered;
  if (reply.status != 0) {
    clientId = getDest(reply);
    serverId = getSrc(reply);
    logf(log, "CLIENT: Register on server..SUCCESS wih client ID = %d\n", clientId);
    logf(log, "CLIENT: Register on server..SUCCESS \n");
    result = kRegistered;
  } else {
    logf(log, "CLIENT:: Register on server.. FAILURE");
  }
  std::string text;
  appendf(text, "Client %d: ServerResponse:\n", pid());
  // Byte by byte as characters, zero bytes included, as the server's
  // answer text reads.
  for (std::size_t i = 0; i < 100; ++i) appendf(text, "%c ", reply.payload[i]);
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
  std::string heading;
  appendf(heading, "Client %d: get Active user list\n", pid());
  appendf(heading, "Client %d: get Active user list\n", clientId);
  out(heading);
  writePacket(request);

  // Once the listener runs it is the connection's only reader; a later list
  // request's replies reach it (and it ignores them), so none is read here.
  const bool readReplies = listenerThread == 0;
  for (bool more = readReplies; more;) {
    Packet reply;
    readReply(reply);
    std::string text;
    appendf(text, "Client %d: ServerResponse:\n", pid());
    appendDump(text, asBytes(reply), 100, DumpStyle::kPlain);
    appendf(text, "Client %d: ServerResponse:\n", pid());
    appendDump(text, reply.payload, 100, DumpStyle::kPlain);
    text += '\n';
    appendf(text, "id:%d\n", loadBe32(reply.payload));
    for (std::size_t word = 0; word < kIdsPerPacket; ++word) {
      const int32_t id = loadBe32(reply.payload + 4 * word);
      if (id == 0) break;
      std::unique_ptr<ClientInfo> node(new (std::nothrow) ClientInfo());
      if (!node) {
        out(text);
        out("Outof memory\n");
        return kFailed;
      }
      node->id = id;
      appendf(text, "User: %d\t", id);
      node->next = std::move(list);
      list = std::move(node);
    }
    out(text);
    more = reply.more != 0;
  }

  std::string summary = "List of Active users:are:\t";
  for (const ClientInfo* node = list.get(); node != nullptr; node = node->next.get()) {
    appendf(summary, "%d\t", node->id);
  }
  summary += '\n';
  out(summary);

  if (listenerThread == 0) {
    listenerActive_ = true;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sslListener, this) == 0) {
      listenerThread = thread;
    } else {
      listenerActive_ = false;
      logf(log, "CLIENT %d: listener thread could not be started\n", pid());
    }
  }
  return kOk;
}

int Client::initiateChatSession(int dest) {
  Packet request = zeroPacket();
  request.type = CALL;
  setSrc(request, clientId);
  setDest(request, dest);
  // The offer of fresh keystreams for this call; a server or callee that does
  // not know it leaves the answer without a nonce, and the call then uses the
  // shared keystream.
  std::memcpy(request.payload, kKeystreamMarker, kMarkerSize);
  outf("Client %d: Initiate chat session for dest: %d\n", clientId, dest);
  // Set before the request leaves, so that the answer always finds it.
  placedCallTo_ = dest;
  writePacket(request);
  return 1;
}

}  // namespace orvex
