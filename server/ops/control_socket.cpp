/*
 * Carries one request per connection over a Unix stream socket, for both ends. open binds and
 * listens, serveOne accepts a waiting connection, reads up to a newline and sends back what the
 * handler returns, and controlRequest is the client that sends a command and sorts the answer into
 * a ControlResult. The client reads until the connection ends, so serveOne must close it for
 * controlRequest to finish.
 */
#include "server/ops/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex {

namespace {

// kMaxCommand: a command line is a word; anything longer is not ours.
constexpr std::size_t kMaxCommand = 64;

// False for an empty path, or one that does not fit sun_path with its closing zero: 107 bytes pass
// where the field has 108.
bool addressOf(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
// holds for each single recv or send, and 0 would mean no limit.
void setTimeouts(int fd, int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error here instead of a SIGPIPE, which would
    // end the process by default.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlSocket::~ControlSocket() {
  // listen_ becomes valid at the end of a successful open, so an object that was never opened
  // unlinks nothing here.
  if (listen_.valid()) ::unlink(path_.c_str());
}

bool ControlSocket::open(const std::string& path, std::string& error) {
  sockaddr_un addr;
  if (!addressOf(path, addr)) {
    error = "ORVEX_CONTROL_SOCKET " + path + ": not a usable socket path (at most 107 bytes)";
    return false;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error = std::string("ORVEX_CONTROL_SOCKET: no socket: ") + std::strerror(errno);
    return false;
  }
  // A socket file left by a server that did not end cleanly; nothing
  // listens on it any more (the service manager starts one server at a time).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // listen comes last: no client can connect before it, so the mode is already set when the first
  // one can.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    error = "ORVEX_CONTROL_SOCKET " + path + ": cannot listen: " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  listen_ = std::move(fd);
  path_ = path;
  return true;
}

void ControlSocket::serveOne(const Handler& handler) {
  if (!listen_.valid()) return;
  // The listening socket is non-blocking, so this returns at once when none waits. On Linux the
  // accepted socket is blocking again, and the timeouts below bound its reads and writes.
  UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  setTimeouts(conn.get(), kControlTimeoutMs);
  std::string command;
  char buf[kMaxCommand];
  // At most 63 bytes held plus one read of 64 leave no more than 127 in command.
  while (command.find('\n') == std::string::npos && command.size() < kMaxCommand) {
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    command.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = command.find('\n');
  if (nl == std::string::npos) {
    static_cast<void>(sendAll(conn.get(), "FAILED no command line\n"));
    return;
  }
  command.resize(nl);
  static_cast<void>(sendAll(conn.get(), handler(command)));
}

ControlResult controlRequest(const std::string& path, const std::string& command, int timeoutMs, std::string& answer,
                             std::string& error) {
  sockaddr_un addr;
  if (!addressOf(path, addr)) {
    error = path + ": not a usable socket path";
    return ControlResult::kUnreachable;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno) + " (is the server running?)";
    return ControlResult::kUnreachable;
  }
  setTimeouts(fd.get(), timeoutMs);
  if (!sendAll(fd.get(), command + "\n")) {
    error = "cannot send to " + path + ": " + std::strerror(errno);
    return ControlResult::kUnreachable;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "no answer from " + path + ": " + std::strerror(errno);
      return ControlResult::kUnreachable;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = text.find('\n');
  const std::string first = text.substr(0, nl);
  answer = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (first == "OK") return ControlResult::kOk;
  // "FAILED busy" gives the answer "busy": 7 is the length of the prefix with its space. An empty
  // answer matches neither form and ends as kUnreachable.
  if (first.rfind("FAILED ", 0) == 0) {
    answer = first.substr(7);
    return ControlResult::kFailed;
  }
  error = "an answer from " + path + " that is not the server's";
  return ControlResult::kUnreachable;
}

}  // namespace orvex
