// The negotiation of fresh keystreams for a call. The caller offers them with
// kKeystreamMarker at the start of its CALL payload; a callee that knows the
// offer answers with the marker and a fresh 16-byte call nonce at the start of
// its answer's payload. Both ends then derive one counter space per direction
// from the nonce, so that no counter block is encrypted twice under the shared
// key, across calls, across directions and within a call. A peer that does not
// know the marker leaves those bytes zero, and both ends keep the default
// keystream.
#pragma once

namespace orvex {

// Last byte: the version of the offer.
constexpr unsigned char kKeystreamMarker[8] = {'O', 'V', 'K', 'S', 'T', 'R', 'M', '1'};
constexpr int kMarkerSize = 8;
constexpr int kNonceSize = 16;
// In the answer's payload: the marker at 0..7, the nonce at 8..23.
constexpr int kNonceOffset = kMarkerSize;

enum class KeystreamDirection { kCallerToCallee = 0, kCalleeToCaller = 1 };

// deriveDirectionCounter: the first counter block of direction d's counter
// space: nonce bytes 0..11, with byte 0's top bit set and its next bit the
// direction, then four zero bytes (the block counter, which carries on into
// the higher bytes like any 128-bit counter). The set top bit keeps every
// negotiated block apart from the default keystream's blocks 0..262143.
void deriveDirectionCounter(const unsigned char nonce[16], KeystreamDirection d, unsigned char out[16]);

// deriveCallCounters: the starting counters of one end of a call: the caller
// sends in the caller-to-callee space and receives in the other, the callee
// the reverse.
void deriveCallCounters(const unsigned char nonce[16], bool asCaller, unsigned char send[16], unsigned char recv[16]);

// makeCallNonce: 16 bytes from the cryptographically secure generator.
// Returns false (nonce wiped) when the generator fails; the OpenSSL error
// queue then holds the reason for the caller's error report.
[[nodiscard]] bool makeCallNonce(unsigned char nonce[16]);

// hasKeystreamMarker: true when payload starts with kKeystreamMarker; payload
// holds at least kMarkerSize bytes.
bool hasKeystreamMarker(const unsigned char* payload);

}  // namespace orvex
