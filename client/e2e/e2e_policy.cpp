/*
 * Turns settings, the peer's response to the offer, pin state and channel results into decisions
 * and the text that explains them to the user. readE2eSettings gathers the inputs, e2eSettingsFrom
 * validates them, and the resulting settings steer decideCall between an authenticated call, an
 * older mode and a refusal. decidePin and channelCheckWarnings deal with the peer of an
 * authenticated call. No state is kept between calls: the caller has to act on what is returned,
 * such as a plan or pinNow.
 */
#include "client/e2e/e2e_policy.h"

#include "client/e2e/e2e_channel.h"
#include "protocol/cert_names.h"

#include <utility>

namespace orvex {

namespace {

constexpr std::size_t kShownNameChars = 64;
constexpr char kDefaultCaFile[] = "ca.crt";

std::string shown(const std::string& name) { return foreignText(name, kShownNameChars); }

// Who can read and change a call in the older modes.
constexpr char kOlderModeExposure[] = "so the relay and any client with the shared key can read and change this chat";

}  // namespace

const char* const kAuthenticatedModeLine = "CLIENT::Listener:: keystream: authenticated";

E2eSettingsResult e2eSettingsFrom(const E2eSettingInputs& in, bool haveSharedKey) {
  E2eSettingsResult r;
  // A setting that is present but empty counts as not given, so it gets the same default as an
  // unset one.
  auto given = [](const Setting& s) { return s.status == SettingStatus::kOk && !s.value.empty(); };
  // Each label is the setting's name plus _FILE, so ORVEX_PEER_CA_FILE becomes
  // ORVEX_PEER_CA_FILE_FILE; the doubled suffix is not a typo.
  const std::pair<const Setting*, const char*> files[] = {{&in.e2e, "ORVEX_E2E_FILE"},
                                                          {&in.downgrade, "ORVEX_E2E_DOWNGRADE_FILE"},
                                                          {&in.peerCa, "ORVEX_PEER_CA_FILE_FILE"},
                                                          {&in.ca, "ORVEX_CA_FILE_FILE"},
                                                          {&in.peerCrl, "ORVEX_PEER_CRL_FILE_FILE"}};
  for (const auto& [setting, name] : files) {
    // Must run before the defaults below: given() is false for a failed read too, so an unreadable
    // peer CA setting would otherwise fall back silently to another CA file.
    if (setting->status == SettingStatus::kFileError) {
      r.error = std::string(name) + " cannot be read";
      return r;
    }
  }
  // Unset means the strict mode. The match is exact, so "Required" is an error rather than a
  // silent default.
  if (!given(in.e2e) || in.e2e.value == "required") {
    r.settings.mode = E2eMode::kRequired;
  } else if (in.e2e.value == "preferred") {
    r.settings.mode = E2eMode::kPreferred;
  } else {
    r.error = "ORVEX_E2E must be required or preferred";
    return r;
  }
  if (!given(in.downgrade) || in.downgrade.value == "refuse") {
    r.settings.downgradeWithPins = false;
  } else if (in.downgrade.value == "allow") {
    // Matters only in preferred mode, because decideCall refuses under kRequired before it looks
    // at the pins.
    r.settings.downgradeWithPins = true;
  } else {
    r.error = "ORVEX_E2E_DOWNGRADE must be refuse or allow";
    return r;
  }
  // Without a shared key there is no older mode to fall back to, so preferred is raised to
  // required and the user is told. When required was already in force, nothing changes and no note
  // is set.
  if (!haveSharedKey && r.settings.mode == E2eMode::kPreferred) {
    r.settings.mode = E2eMode::kRequired;
    r.note = "ORVEX_SHARED_KEY is not set: every call must be authenticated end to end (as ORVEX_E2E=required)";
  } else if (r.settings.mode == E2eMode::kPreferred) {
    r.note = std::string(
                 "ORVEX_E2E=preferred: a peer that takes no authenticated call is called in an "
                 "older mode, and a relay can force that on any call") +
             (r.settings.downgradeWithPins ? ", even with pinned peers (ORVEX_E2E_DOWNGRADE=allow)"
                                           : " until known_peers pins a peer");
  }
  // Records whether the peer CA was named explicitly. With only ORVEX_CA_FILE set, its file is
  // used but peerCaGiven stays false, so the two cases can be told apart later.
  r.settings.peerCaGiven = given(in.peerCa);
  if (r.settings.peerCaGiven) {
    r.settings.peerCaFile = in.peerCa.value;
  } else if (given(in.ca)) {
    r.settings.peerCaFile = in.ca.value;
  } else {
    r.settings.peerCaFile = kDefaultCaFile;
  }
  if (given(in.peerCrl)) r.settings.peerCrlFile = in.peerCrl.value;
  r.ok = true;
  return r;
}

E2eSettingsResult readE2eSettings(bool haveSharedKey) {
  // These initialisers are positional and share one type, so swapping two would still compile and
  // mix up the settings.
  const E2eSettingInputs in{readSetting("ORVEX_E2E"), readSetting("ORVEX_E2E_DOWNGRADE"),
                            readSetting("ORVEX_PEER_CA_FILE"), readSetting("ORVEX_CA_FILE"),
                            readSetting("ORVEX_PEER_CRL_FILE")};
  return e2eSettingsFrom(in, haveSharedKey);
}

std::string peerLabel(const E2ePeer& peer) {
  std::string label = "client#" + std::to_string(peer.id);
  if (!peer.name.empty()) label += " (" + shown(peer.name) + ")";
  return label;
}

CallDecision decideCall(bool peerTookOffer, PinState pins, const E2eSettings& settings, bool asCaller,
                        const E2ePeer& peer) {
  CallDecision d;
  // A taken offer settles the plan whatever the mode and pins are; the peer's key is judged
  // separately by decidePin.
  if (peerTookOffer) {
    d.plan = CallPlan::kAuthenticated;
    return d;
  }
  const std::string label = peerLabel(peer);
  const std::string what =
      asCaller ? "it took no offer of an authenticated call" : "it made no offer of an authenticated call";
  // Refusal is the plan from here on, and only the last step replaces it, so an early return added
  // in between refuses by default.
  d.plan = CallPlan::kRefuse;
  if (settings.mode == E2eMode::kRequired) {
    d.warning = "WARNING: call with " + label + " refused: " + what +
                " and ORVEX_E2E is required (an older client, or the relay removed the offer); ask "
                "its user to update the client";
    return d;
  }
  // Comes before the downgrade test, so ORVEX_E2E_DOWNGRADE=allow does not get past an unreadable
  // known_peers.
  if (pins == PinState::kUnreadable) {
    d.warning = "WARNING: call with " + label + " refused: " + what +
                " and known_peers cannot be read to tell whether this client has pinned peers; "
                "fix or remove known_peers and call again";
    return d;
  }
  if (pins == PinState::kPinned && !settings.downgradeWithPins) {
    // Whoever is asked, the relay may be the one removing the offer: once
    // this client has held authenticated calls, it does not lose them.
    d.warning = "WARNING: call with " + label + " refused: " + what +
                ", and this client has held authenticated calls before (known_peers), so "
                "someone may be downgrading the call; if that user really runs an older client, "
                "allow it with ORVEX_E2E_DOWNGRADE=allow";
    return d;
  }
  // Reached only in preferred mode, with readable pins that are either absent or overridden by the
  // downgrade setting. The warning is filled in here too, so a caller must go by plan and not take
  // a non-empty warning for a refusal.
  d.plan = CallPlan::kOlderMode;
  d.warning = "WARNING: call with " + label + " is not authenticated end to end: " + what +
              " (an older client, or the relay removed it), " + kOlderModeExposure +
              "; set ORVEX_E2E=required to refuse such calls";
  return d;
}

PinDecision decidePin(const PinVerdict& verdict, const std::string& peerName, const std::string& knownPeersPath) {
  PinDecision d;
  const std::string name = shown(peerName);
  switch (verdict.check) {
    case PinCheck::kMatches:
      d.accept = true;
      return d;
    case PinCheck::kFirstContact:
      d.accept = true;
      // Nothing is stored here: pinNow asks the caller to do it, although the text already speaks
      // of the key as pinned.
      d.pinNow = true;
      d.text = "First authenticated call with " + name + ": its key is now pinned in " + knownPeersPath +
               "; compare the code with " + name + " to be sure it is them";
      return d;
    // pinNow is not set, so a changed key never replaces the pinned one by itself; the user has to
    // remove the old line first.
    case PinCheck::kChanged:
      d.text = "WARNING: call with " + name + " refused: its key is not the one pinned in " + knownPeersPath +
               ", so someone may be posing as " + name + "; if " + name + " confirms a new key, remove its line from " +
               knownPeersPath + " and call again";
      return d;
    case PinCheck::kUnreadable:
    // A value outside the known cases shares the refusal instead of being accepted.
    default:
      d.text = "WARNING: call with " + name + " refused: " + verdict.error +
               ", so its key cannot be checked; fix or remove " + knownPeersPath + " and call again";
      return d;
  }
}

std::string peerLine(const std::string& peerName, const std::string& issuerName, const std::string& code) {
  return "Peer: " + shown(peerName) + " (verified by " + shown(issuerName) + "), code: " + formatCallCode(code);
}

std::string channelEndedWarning(const E2ePeer& peer, const std::string& reason) {
  return "WARNING: the authenticated call with " + peerLabel(peer) + " ended: " + reason +
         "; no text that failed its check was shown, call again to go on";
}

// Yields at most two warnings, one about the name and one about revocation. An unchecked name with
// an expired list gives both, in that order.
std::vector<std::string> channelCheckWarnings(const E2ePeer& peer, const std::string& peerName,
                                              const std::string& issuer, const ChannelChecks& checks, bool crlsHeld) {
  std::vector<std::string> out;
  if (!checks.nameChecked) {
    out.push_back("WARNING: the server listed no name for client#" + std::to_string(peer.id) +
                  ", so the certificate name " + shown(peerName) +
                  " was not checked against a listed name; make sure it is who you expect");
  }
  // Expiry takes precedence, so a list that is both expired and unchecked is reported once. When
  // no list is held at all, missing revocation checks raise no warning, as crlsHeld is false.
  if (checks.crlExpired) {
    out.push_back("WARNING: the revocation list of " + shown(issuer) +
                  " is past its next update, so a certificate revoked since is not known here; "
                  "tell the administrator");
  } else if (crlsHeld && !checks.revocationChecked) {
    out.push_back("WARNING: no revocation list of " + shown(issuer) +
                  " is held, so whether the "
                  "certificate of " +
                  shown(peerName) + " has been revoked cannot be checked");
  }
  return out;
}

// Counterpart of decidePin's first-contact text, for when the pin requested by pinNow could not be
// stored.
std::string pinFailedWarning(const std::string& peerName, const std::string& error) {
  return "WARNING: the key of " + shown(peerName) + " could not be pinned (" + error +
         "), so later calls are not checked against it; make known_peers writable";
}

}  // namespace orvex
