// TlsChannelPair: two TlsChannels over one socketpair, with real TLS and the
// development PKI's server certificate: the accepting end and the
// connecting end. The socket buffers are small, so that a few records fill
// them and a writer has to wait.
#pragma once

#include <memory>

#include "protocol/tls_channel.h"
#include "protocol/tls_ptr.h"

namespace orvex::testing {

struct TlsChannelPair {
  SslCtxPtr serverCtx;
  SslCtxPtr clientCtx;
  std::unique_ptr<TlsChannel> server;  // the accepting end
  std::unique_ptr<TlsChannel> client;  // the connecting end

  TlsChannelPair();
  // make: the two channels over a new socketpair (not yet shaken hands).
  bool make(bool interruptible = false);
  // handshake: both ends' handshakes, within 10 s.
  bool handshake();
};

}  // namespace orvex::testing
