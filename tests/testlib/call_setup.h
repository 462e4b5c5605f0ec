// acceptedCall: a call between two registered test clients, as the client
// program makes one: a asks for b, b accepts. The server relays DATA and
// END_CALL only between the two ends of such a call.
#pragma once

#include <cstdint>

#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

// acceptedCall: true once a has b's acceptance (CALL, status 1).
bool acceptedCall(TlsTestClient& a, int32_t aId, TlsTestClient& b, int32_t bId, int timeoutMs = 10000);

}  // namespace orvex::testing
