/*
 * Turns settings, known_peers results and the outcome of an offer into decisions and the lines
 * shown for them. Only readE2eSettings reads the environment; the other functions work from their
 * arguments and keep no state. decideCall applies before a handshake and takes the mode that the
 * settings gave, while decidePin applies after one and takes the verdict of KnownPeers::check.
 * Peer and issuer names pass through shown on their way into a line.
 */
#include "client/e2e_policy.h"

#include "client/e2e_channel.h"
#include "protocol/cert_names.h"

namespace orvex {

namespace {

constexpr std::size_t kShownNameChars = 64;
constexpr char kDefaultCaFile[] = "ca.crt";

std::string shown(const std::string& name) { return foreignText(name, kShownNameChars); }

// Who can read and change a call in the older modes.
constexpr char kOlderModeExposure[] =
    "so the relay and any client with the shared key can read and change this chat";

}  // namespace

const char* const kAuthenticatedModeLine = "CLIENT::Listener:: keystream: authenticated";

// The first error returns with ok still false, and settings may then be partly filled, so callers
// must test ok before using them.
E2eSettingsResult e2eSettingsFrom(const Setting& e2e, const Setting& peerCa, const Setting& ca,
                                  bool haveSharedKey) {
  E2eSettingsResult r;
  if (e2e.status == SettingStatus::kFileError) {
    r.error = "ORVEX_E2E_FILE cannot be read";
    return r;
  }
  const bool given = e2e.status == SettingStatus::kOk && !e2e.value.empty();
  if (!given || e2e.value == "preferred") {
    r.settings.mode = E2eMode::kPreferred;
  } else if (e2e.value == "required") {
    r.settings.mode = E2eMode::kRequired;
  } else {
    r.error = "ORVEX_E2E must be preferred or required";
    return r;
  }
  // The older modes need the shared key, so with ORVEX_E2E=preferred and no key, mode ends as
  // kRequired and note says so. An explicit required gets no note.
  if (!haveSharedKey && r.settings.mode == E2eMode::kPreferred) {
    r.settings.mode = E2eMode::kRequired;
    r.note = "ORVEX_SHARED_KEY is not set: every call must be authenticated end to end (as ORVEX_E2E=required)";
  }
  if (peerCa.status == SettingStatus::kFileError) {
    r.error = "ORVEX_PEER_CA_FILE_FILE cannot be read";
    return r;
  }
  // Both file errors are tested before a path is chosen, so an unreadable ORVEX_CA_FILE_FILE fails
  // even when ORVEX_PEER_CA_FILE has a value.
  if (ca.status == SettingStatus::kFileError) {
    r.error = "ORVEX_CA_FILE_FILE cannot be read";
    return r;
  }
  if (peerCa.status == SettingStatus::kOk && !peerCa.value.empty()) {
    r.settings.peerCaFile = peerCa.value;
  } else if (ca.status == SettingStatus::kOk && !ca.value.empty()) {
    r.settings.peerCaFile = ca.value;
  } else {
    r.settings.peerCaFile = kDefaultCaFile;
  }
  r.ok = true;
  return r;
}

E2eSettingsResult readE2eSettings(bool haveSharedKey) {
  return e2eSettingsFrom(readSetting("ORVEX_E2E"), readSetting("ORVEX_PEER_CA_FILE"),
                         readSetting("ORVEX_CA_FILE"), haveSharedKey);
}

std::string peerLabel(const E2ePeer& peer) {
  std::string label = "client#" + std::to_string(peer.id);
  if (!peer.name.empty()) label += " (" + shown(peer.name) + ")";
  return label;
}

// The order of the tests matters: a taken offer first, then the pin, then the mode. Without a
// taken offer, kNotPinned with kPreferred gives kOlderMode, while kPinned with the same mode gives
// kRefuse.
CallDecision decideCall(bool peerTookOffer, PinState peerPin, E2eMode mode, bool asCaller,
                        const E2ePeer& peer) {
  CallDecision d;
  // The pin is not looked at here; decidePin judges the peer's key once the handshake has shown
  // it.
  if (peerTookOffer) {
    d.plan = CallPlan::kAuthenticated;
    return d;
  }
  const std::string label = peerLabel(peer);
  const std::string what = asCaller ? "it took no offer of an authenticated call"
                                    : "it made no offer of an authenticated call";
  switch (peerPin) {
    // A file that cannot be read could hold a pin for this peer, so the call is refused in either
    // mode.
    case PinState::kUnreadable:
      d.plan = CallPlan::kRefuse;
      d.warning = "WARNING: call with " + label + " refused: " + what +
                  " and known_peers cannot be read to tell whether it did before; fix or remove "
                  "known_peers and call again";
      return d;
    case PinState::kPinned:
      // A peer that has spoken securely with this client before does not
      // silently lose it: the relay may be stripping the offer.
      d.plan = CallPlan::kRefuse;
      d.warning = "WARNING: call with " + label + " refused: " + what + ", yet " + shown(peer.name) +
                  " has held authenticated calls with this client before, so someone may be "
                  "downgrading the call; if " + shown(peer.name) +
                  " really went back to an older client, remove its line from known_peers";
      return d;
    case PinState::kNotPinned:
    default:
      break;
  }
  if (mode == E2eMode::kRequired) {
    d.plan = CallPlan::kRefuse;
    d.warning = "WARNING: call with " + label + " refused: " + what +
                " and ORVEX_E2E is required; ask its user to update the client, or allow the "
                "older modes with ORVEX_E2E=preferred and ORVEX_SHARED_KEY";
    return d;
  }
  d.plan = CallPlan::kOlderMode;
  d.warning = "WARNING: call with " + label + " is not authenticated end to end: " + what +
              " (an older client, or the relay removed it), " + kOlderModeExposure +
              "; set ORVEX_E2E=required to refuse such calls";
  return d;
}

// PinDecision starts with accept and pinNow false, so a branch that sets only text refuses the
// call.
PinDecision decidePin(const PinVerdict& verdict, const std::string& peerName,
                      const std::string& knownPeersPath) {
  PinDecision d;
  const std::string name = shown(peerName);
  switch (verdict.check) {
    case PinCheck::kMatches:
      d.accept = true;
      return d;
    case PinCheck::kFirstContact:
      d.accept = true;
      // pinNow only asks the caller to store the key, while the text already calls it pinned;
      // pinFailedWarning is the line for a store that fails.
      d.pinNow = true;
      d.text = "First authenticated call with " + name + ": its key is now pinned in " +
               knownPeersPath + "; compare the code with " + name + " to be sure it is them";
      return d;
    // KnownPeers::pin refuses a name that has a line, so a new key can be pinned only after the
    // old line is removed.
    case PinCheck::kChanged:
      d.text = "WARNING: call with " + name + " refused: its key is not the one pinned in " +
               knownPeersPath + ", so someone may be posing as " + name + "; if " + name +
               " confirms a new key, remove its line from " + knownPeersPath + " and call again";
      return d;
    case PinCheck::kUnreadable:
    default:
      d.text = "WARNING: call with " + name + " refused: " + verdict.error +
               ", so its key cannot be checked; fix or remove " + knownPeersPath +
               " and call again";
      return d;
  }
}

std::string peerLine(const std::string& peerName, const std::string& issuerName,
                     const std::string& code) {
  return "Peer: " + shown(peerName) + " (verified by " + shown(issuerName) +
         "), code: " + formatCallCode(code);
}

// Takes the E2ePeer known before the handshake, so the line can be built even when the channel
// failed before a certificate was verified.
std::string channelEndedWarning(const E2ePeer& peer, const std::string& reason) {
  return "WARNING: the authenticated call with " + peerLabel(peer) + " ended: " + reason +
         "; no text that failed its check was shown, call again to go on";
}

// Without a stored line the next call is a first contact again, and decidePin accepts whatever key
// it brings.
std::string pinFailedWarning(const std::string& peerName, const std::string& error) {
  return "WARNING: the key of " + shown(peerName) + " could not be pinned (" + error +
         "), so later calls are not checked against it; make known_peers writable";
}

}  // namespace orvex
