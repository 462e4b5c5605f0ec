// TlsConnection: a RecordWriter over one accepted TLS socket.
//
// Owned through std::shared_ptr by its servlet; the client registry and
// writers on other servlets hold further shared pointers. The servlet ends
// the connection with channel().close(), which frees the SSL and closes the
// descriptor under the channel's lock, so a write that still comes later
// fails cleanly as a write to a gone client.
#pragma once

#include <atomic>

#include "protocol/tls_channel.h"
#include "server/tls/record_writer.h"

namespace orvex {

class TlsConnection : public RecordWriter {
 public:
  // TlsConnection: takes the SSL and the accepted descriptor.
  TlsConnection(SslPtr ssl, UniqueFd fd);

  // writeRecord: one TLS record, blocking this writer only while the peer's
  // socket is full (nothing is dropped). Result as RecordWriter::writeRecord.
  int writeRecord(const void* buf, std::size_t n) override;
  // writeRecordWithin: on a peer that takes nothing for timeoutMs, shuts the
  // socket down, so that the servlet ends the client with stalled() set.
  int writeRecordWithin(const void* buf, std::size_t n, int timeoutMs) override;

  // stalled: whether writeRecordWithin cut this connection off.
  bool stalled() const { return stalled_.load(std::memory_order_acquire); }

  TlsChannel& channel() { return channel_; }

 private:
  TlsChannel channel_;
  std::atomic<bool> stalled_{false};
};

}  // namespace orvex
