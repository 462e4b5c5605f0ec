// The end-to-end policy of a client: which protection a call may have, and
// every line that the user sees about it. The decisions are pure functions
// of what the two ends said, what known_peers holds and the setting
// ORVEX_E2E, so the whole table can be tested without a call.
//
// Settings:
//   ORVEX_E2E           preferred (default): a peer that takes no offer of an
//                       authenticated call is called in an older mode, with a
//                       warning; required: such a call is refused. Without
//                       ORVEX_SHARED_KEY the older modes cannot run, so the
//                       client runs as required whatever ORVEX_E2E says.
//   ORVEX_PEER_CA_FILE  the CA certificates that a peer's certificate must
//                       chain to; default: the file of ORVEX_CA_FILE (ca.crt).
//
// Every warning and refusal is one line that starts with "WARNING: ", says
// what happened and what the user can do. Names come through printableName.
#pragma once

#include <cstdint>
#include <string>

#include "client/known_peers.h"
#include "protocol/settings.h"

namespace orvex {

enum class E2eMode { kPreferred, kRequired };

struct E2eSettings {
  E2eMode mode = E2eMode::kPreferred;
  std::string peerCaFile;
};

struct E2eSettingsResult {
  bool ok = false;
  E2eSettings settings;
  std::string error;  // when !ok: which setting is wrong
  std::string note;   // when ok: a line for the log about the mode, or empty
};

// e2eSettingsFrom: the settings from the values of ORVEX_E2E,
// ORVEX_PEER_CA_FILE and ORVEX_CA_FILE as readSetting gives them, and
// whether ORVEX_SHARED_KEY is set.
E2eSettingsResult e2eSettingsFrom(const Setting& e2e, const Setting& peerCa, const Setting& ca,
                                  bool haveSharedKey);
// readE2eSettings: the same from the environment.
E2eSettingsResult readE2eSettings(bool haveSharedKey);

// E2ePeer: the other end of a call as this client knows it before the
// handshake: its id and, when the server's user list gave one, its name.
struct E2ePeer {
  int32_t id = 0;
  std::string name;
};

enum class CallPlan {
  kAuthenticated,  // run the E2eChannel
  kOlderMode,      // run the keystream mode that the offer agreed, with the warning
  kRefuse,         // end the call, with the warning
};

struct CallDecision {
  CallPlan plan = CallPlan::kRefuse;
  std::string warning;  // empty for kAuthenticated
};

// decideCall: what to do with a call once the offer and answer are known.
// peerTookOffer: on the caller, the callee's answer took the authenticated
// call; on the callee, the caller offered it (and this end can take it).
// peerPin: known_peers' lookup of the peer's name (kNotPinned when the
// name is not known). asCaller: which end this client is.
CallDecision decideCall(bool peerTookOffer, PinState peerPin, E2eMode mode, bool asCaller,
                        const E2ePeer& peer);

struct PinDecision {
  bool accept = false;  // go on with the call
  bool pinNow = false;  // pin the peer's key (first contact)
  // A WARNING line when refused; with a first contact, the line that says
  // the key was pinned; otherwise empty.
  std::string text;
};

// decidePin: what to do after the handshake, given known_peers' verdict on
// the verified peer name and key. A changed key or an unreadable file
// refuses the call.
PinDecision decidePin(const PinVerdict& verdict, const std::string& peerName,
                      const std::string& knownPeersPath);

// kAuthenticatedModeLine: the mode line of an authenticated call.
extern const char* const kAuthenticatedModeLine;

// peerLine: "Peer: <CN> (verified by <issuer CN>), code: XXXX-XXXX".
std::string peerLine(const std::string& peerName, const std::string& issuerName,
                     const std::string& code);

// channelEndedWarning: the warning for an E2eChannel that failed (reason as
// the channel gave it).
std::string channelEndedWarning(const E2ePeer& peer, const std::string& reason);

// pinFailedWarning: the warning when a first contact's key cannot be written
// to known_peers (the call goes on).
std::string pinFailedWarning(const std::string& peerName, const std::string& error);

// peerLabel: "client#7" or "client#7 (bob)", the name made printable.
std::string peerLabel(const E2ePeer& peer);

}  // namespace orvex
