// RecordWriter: the write side of one client connection, as the registry and
// the packet handler see it.
//
// The client registry keeps a std::shared_ptr<RecordWriter> per registration,
// so a servlet that found another client's connection for a relay holds it
// alive for the length of its write even if that client's own servlet ends
// meanwhile. The real one is TlsConnection; tests and the fuzz target put a
// fake in its place and drive the packet handler without sockets.
#pragma once

#include <cstddef>

namespace orvex {

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;

  // writeRecord: writes the n bytes as one record. Returns the number of
  // bytes written (n) on success, 0 or less when the connection is gone or
  // the write failed. Two calls on one connection never overlap on the wire.
  virtual int writeRecord(const void* buf, std::size_t n) = 0;

  // writeRecordWithin: writeRecord for a writer that serves many clients
  // (a cluster node's delivery thread), which no one of them may hold up:
  // it waits at most timeoutMs for the connection to take the record, and
  // a connection that takes nothing that long is cut off. A negative
  // timeoutMs waits as writeRecord does. By default as writeRecord, for
  // writers that never wait.
  virtual int writeRecordWithin(const void* buf, std::size_t n, int timeoutMs) {
    static_cast<void>(timeoutMs);
    return writeRecord(buf, n);
  }
};

}  // namespace orvex
