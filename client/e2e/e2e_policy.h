// The end-to-end policy of a client: which protection a call may have, and
// every line that the user sees about it. The decisions are pure functions
// of what the two ends said, what known_peers holds and the setting
// ORVEX_E2E, so the whole table can be tested without a call.
//
// Settings:
//   ORVEX_E2E            required (default): every call is authenticated
//                        end to end or refused. preferred: for a migration
//                        period, a peer that takes no offer of an
//                        authenticated call is called in an older mode with
//                        a warning; this lets a relay downgrade any call by
//                        removing the offer, so once known_peers pins any
//                        peer such calls are refused all the same, unless
//                        ORVEX_E2E_DOWNGRADE=allow. Without ORVEX_SHARED_KEY
//                        the older modes cannot run at all.
//   ORVEX_E2E_DOWNGRADE  allow: under preferred, older modes even once peers
//                        are pinned. refuse (default): not then.
//   ORVEX_PEER_CA_FILE   the CA certificates that a peer's certificate must
//                        chain to; default: the file of ORVEX_CA_FILE
//                        (ca.crt), which must then be a private CA.
//   ORVEX_PEER_CRL_FILE  CRLs of the peer CAs (PEM), checked beside those
//                        that the server hands over after login.
//
// Every warning and refusal is one line that starts with "WARNING: ", says
// what happened and what the user can do. Names come through foreignText.
// Nothing here rests on what the relay says: whether an older mode may be
// taken depends on the settings and on known_peers as a whole, never on a
// name or id from the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/e2e/known_peers.h"
#include "protocol/settings.h"

namespace orvex {

enum class E2eMode { kPreferred, kRequired };

struct E2eSettings {
  E2eMode mode = E2eMode::kRequired;
  // Under kPreferred: older modes even when known_peers pins a peer.
  bool downgradeWithPins = false;
  std::string peerCaFile;
  // ORVEX_PEER_CA_FILE was given; otherwise peerCaFile is the server's CA
  // file, which must not hold a public CA.
  bool peerCaGiven = false;
  std::string peerCrlFile;  // empty: none
};

// E2eSettingInputs: the settings as readSetting gives them.
struct E2eSettingInputs {
  Setting e2e, downgrade, peerCa, ca, peerCrl;
};

struct E2eSettingsResult {
  bool ok = false;
  E2eSettings settings;
  std::string error;  // when !ok: which setting is wrong
  std::string note;   // when ok: a line for the log about the mode, or empty
};

// e2eSettingsFrom: the settings from their values, and whether
// ORVEX_SHARED_KEY is set.
E2eSettingsResult e2eSettingsFrom(const E2eSettingInputs& in, bool haveSharedKey);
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
// pins: known_peers' anyPinned(), whatever the peer's name: the name comes
// from the relay and decides nothing. asCaller: which end this client is.
// peer is only named in the warning.
CallDecision decideCall(bool peerTookOffer, PinState pins, const E2eSettings& settings, bool asCaller,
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
PinDecision decidePin(const PinVerdict& verdict, const std::string& peerName, const std::string& knownPeersPath);

// kAuthenticatedModeLine: the mode line of an authenticated call.
extern const char* const kAuthenticatedModeLine;

// peerLine: "Peer: <CN> (verified by <issuer CN>), code: XXXX-XXXX".
std::string peerLine(const std::string& peerName, const std::string& issuerName, const std::string& code);

// channelEndedWarning: the warning for an E2eChannel that failed (reason as
// the channel gave it).
std::string channelEndedWarning(const E2ePeer& peer, const std::string& reason);

// ChannelChecks: what an established channel could check of the peer.
struct ChannelChecks {
  bool nameChecked = false;        // against the name the server listed
  bool revocationChecked = false;  // against a CRL of its issuer
  bool crlExpired = false;         // that CRL is out of date
};

// channelCheckWarnings: a WARNING line for each check that could not be
// made: no listed name, a CRL past its next update, and, when CRLs are held
// (crlsHeld), none from the peer's issuer. Without any CRL at all nothing
// is said on every call: the deployment hands out none.
std::vector<std::string> channelCheckWarnings(const E2ePeer& peer, const std::string& peerName,
                                              const std::string& issuer, const ChannelChecks& checks, bool crlsHeld);

// pinFailedWarning: the warning when a first contact's key cannot be written
// to known_peers (the call goes on).
std::string pinFailedWarning(const std::string& peerName, const std::string& error);

// peerLabel: "client#7" or "client#7 (bob)", the name made printable.
std::string peerLabel(const E2ePeer& peer);

}  // namespace orvex
