// Client: the chat data path. sendData (main thread) encrypts and sends one
// DATA packet, receiveData (listener thread) decrypts and shows one, and
// isconnected lets the console poll for a Session. The Session is used only
// under sessionLock_, so the listener never frees one that sendData holds;
// the packet itself is written after the lock is released.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/client_output.h"
#include "client/user_if.h"
#include "protocol/text_format.h"

namespace orvex {

namespace {

// roundUpToBlock: n rounded up to a whole number of 16-byte cipher blocks.
int roundUpToBlock(int n) { return (n + 15) / 16 * 16; }

}  // namespace

int Client::isconnected() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const void* current = nullptr;
  {
    MutexLock hold(sessionLock_);
    current = session.get();
  }
  outf("session = %p\n", current);
  return current != nullptr ? 1 : 0;
}

int Client::sendData(unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kNotSent;
  Packet p = zeroPacket();
  p.type = DATA;
  int32_t peer = 0;
  const int n = std::min(len, static_cast<int>(kPayloadSize));
  {
    MutexLock hold(sessionLock_);
    if (!session) return kNotSent;
    peer = session->peerId;
    session->cipher.crypt(data, roundUpToBlock(n), 1);
  }
  outf("Send Data: %d -> %d\n", clientId, peer);
  std::memcpy(p.payload, data, static_cast<std::size_t>(n));
  setLength(p, static_cast<uint16_t>(n));
  setSrc(p, clientId);
  setDest(p, peer);
  std::string dump = "SENDDATA:: Packet \t";
  appendDump(dump, asBytes(p), 100, DumpStyle::kWidth2);
  dump += '\n';
  out(dump);
  writePacket(p);
  return kSent;
}

int Client::receiveData(unsigned char* data, int len) {
  if (data == nullptr) return 1;
  const int n = std::clamp(len, 0, static_cast<int>(kPayloadSize));
  std::string text;
  {
    MutexLock hold(sessionLock_);
    if (!session) return 1;
    session->cipher.crypt(data, roundUpToBlock(n), 0);
    const char* plain = reinterpret_cast<const char*>(data);
    text.assign(plain, strnlen(plain, static_cast<std::size_t>(n)));
  }
  if (ui != nullptr) ui->display(text.c_str());
  out("\nReceived data:\t" + text + "\n");
  return 1;
}

void Client::installSession(std::unique_ptr<Session> s) {
  {
    MutexLock hold(sessionLock_);
    std::swap(session, s);
    ++callSerial_;
  }
  // s now holds the previous Session: no sendData can be using it any more,
  // and its 4 MiB are freed outside the lock.
  s.reset();
}

bool Client::haveSession() {
  MutexLock hold(sessionLock_);
  return session != nullptr;
}

Client::SessionView Client::sessionView() {
  MutexLock hold(sessionLock_);
  SessionView v;
  if (!session) return v;
  v.present = true;
  v.peerId = session->peerId;
  v.negotiated = session->cipher.negotiated();
  v.sendPos = session->cipher.sendPosition();
  v.recvPos = session->cipher.recvPosition();
  return v;
}

}  // namespace orvex
