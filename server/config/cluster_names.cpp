/*
 * Checks the form of cluster URLs and makes node names, without connecting to or resolving
 * anything. clusterUrlError cuts the list at commas and passes each trimmed item to urlForm, which
 * splits off scheme, host and port and leaves each part to a small checker. hostNodeName reads the
 * machine's name and has nodeNameOf reduce it to the bytes isNodeName accepts.
 */
#include "server/config/cluster_names.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace orvex {

namespace {

bool nodeNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// hostName: a DNS name or an IPv4 address: letters, digits, '-' and '.',
// neither starting nor ending with a dot.
bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (char c : h) {
    if (!(isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.')) return false;
  }
  return true;
}

// bracketed: the inside of "[...]", an IPv6 address (an IPv4 tail allowed).
bool bracketed(std::string_view h) {
  if (h.empty() || h.size() > 45 || h.find(':') == std::string_view::npos) return false;
  for (char c : h) {
    if (!(isHex(c) || c == ':' || c == '.')) return false;
  }
  return true;
}

// portNumber: digits only, 1 to 65535.
bool portNumber(std::string_view p) {
  // Five digits at most keep v within 99999, so the sum cannot overflow before the range is
  // tested.
  if (p.empty() || p.size() > 5) return false;
  long v = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// urlForm: one item of the list, its blanks removed.
bool urlForm(std::string_view item) {
  std::string_view rest;
  for (std::string_view scheme : {std::string_view("nats://"), std::string_view("tls://")}) {
    if (item.substr(0, scheme.size()) == scheme) rest = item.substr(scheme.size());
  }
  if (rest.empty()) return false;
  std::string_view host = rest;
  std::string_view port;
  bool hasPort = false;
  if (rest.front() == '[') {
    // For "[::1]:4222" the bracket closes at index 4, giving host "::1" and port "4222". Text
    // after the bracket must begin with a colon.
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      hasPort = true;
    }
    if (!bracketed(host)) return false;
  } else {
    // Cut at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives port
    // ":1", which is not all digits.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      hasPort = true;
    }
    if (!hostName(host)) return false;
  }
  // hasPort tells "host", which is fine, from "host:", whose empty port is refused.
  return !hasPort || portNumber(port);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isNodeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNodeNameBytes) return false;
  for (char c : name) {
    if (!nodeNameByte(c)) return false;
  }
  return true;
}

std::string nodeNameOf(std::string_view host) {
  std::string name(host.substr(0, kMaxNodeNameBytes));
  for (char& c : name) {
    if (!nodeNameByte(c)) c = '-';
  }
  return name;
}

std::string hostNodeName() {
  // The array is zeroed and its last byte kept from gethostname, so the name is terminated even if
  // it was cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return nodeNameOf(host);
}

std::string clusterUrlError(std::string_view urls) {
  if (trimmed(urls).empty()) return {};
  int position = 0;
  std::size_t start = 0;
  for (;;) {
    ++position;
    const std::size_t comma = urls.find(',', start);
    const std::string_view item =
        trimmed(urls.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const std::string where = "ORVEX_CLUSTER_URL item " + std::to_string(position);
    if (item.empty()) return where + " is empty";
    if (!urlForm(item)) return where + " must be nats://host[:port] or tls://host[:port], the port from 1 to 65535";
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace orvex
