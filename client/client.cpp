// Client: the parts of the thin Client that join its rooms: the listener's
// loop handing each record to the call controller or the main thread, and
// the connection's state as the controller sees it.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/output/client_output.h"
#include "protocol/conference_wire.h"
#include "protocol/text_format.h"

namespace orvex {

void* sslListener(void* arg) {
  static_cast<Client*>(arg)->listener(nullptr);
  return nullptr;
}

int Client::listener(void* /*unused*/) {
  ListenerSink sink(*this);
  connection_.run(sink);
  return 0;
}

bool Client::ListenerSink::onRecord(const void* bytes, std::size_t n, Packet& reply) {
  if (!client_.listenerStep(bytes, n, reply)) return true;
  // A TERMINATE answered, or the server's word that it no longer takes this
  // certificate: nothing more is read.
  return reply.type != TERMINATE && client_.rejectedAlert_.empty();
}

void Client::ListenerSink::onClosing(bool lost, const std::string& alert) {
  if (!lost) return;
  if (!alert.empty()) client_.rejectedAlert_ = alert;
  logf(client_.log, "CLIENT::Listener:: connection closed%s%s\n", alert.empty() ? "" : ": ", alert.c_str());
}

void Client::ListenerSink::onEnded(bool lost) {
  // Without the connection no peer can be heard or reached: the call is
  // over, and so is the run. A stop from this program has ended the call
  // already.
  client_.listenerActive_ = false;
  client_.listReplies_.listenerEnded();
  if (lost) client_.calls_.connectionLost();
  client_.calls_.listenerEnded();
}

bool Client::listenerStep(const void* bytes, std::size_t n, Packet& reply) {
  reply = zeroPacket();
  if (bytes == nullptr || n != kPacketSize) {
    logf(log, "CLIENT::Listener:: not enought data in received packet\n");
    return false;
  }
  Packet in;
  std::memcpy(&in, bytes, sizeof in);
  std::string dump = traceText("CLIENT :: Listener:: Received= \n");
  appendDump(dump, asBytes(in), 100, DumpStyle::kWidth2);
  dump += '\n';
  out(dump);
  handlePacket(in, reply);
  return true;
}

void Client::handlePacket(Packet& in, Packet& reply) {
  switch (in.type) {
    case HELLO:
      in.status = 1;
      reply = in;
      break;
    case CALL:
      calls_.onCall(in);
      break;
    case CALL_REQUEST:
      calls_.onCallRequest(in, reply);
      break;
    case DATA:
      calls_.onData(in);
      break;
    case CONF_INVITE:
    case CONF_MEMBERS:
    case CONF_LINK:
    case CONF_FRAME:
      calls_.onConference(in, reply);
      break;
    case TERMINATE:
      if (in.status == 0 && std::strncmp(reinterpret_cast<const char*>(in.payload), kRevokedText, kPayloadSize) == 0) {
        // The server's last word before it ends this connection: nothing to
        // answer, and the console says why the program ends.
        rejectedAlert_ = kRevokedText;
        break;
      }
      in.status = 1;
      reply = in;
      break;
    case END_CALL:
      calls_.onEndCall(in);
      break;
    case USER_LIST:
      // Kept only while the main thread waits for a list.
      listReplies_.post(in);
      break;
    default:
      // REGISTER and unknown types need no action.
      break;
  }
}

bool Client::Host::canSend() {
  // Once the server has gone, a line typed is never reported as sent: the
  // listener may not have seen the close yet, the socket has.
  return !client_.connectionLost() && client_.ssl && !client_.ssl->peerClosed();
}

int Client::isconnected() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const void* current = calls_.connected();
  outf("session = %p\n", current);
  return current != nullptr ? 1 : 0;
}

}  // namespace orvex
