/*
 * Forwards bytes between connections accepted on a loopback port and the target port, all on one
 * poll thread. start binds and launches run; close and open change the listener and the pairs from
 * the caller's thread under lock_. run polls a copy of the descriptors without holding the lock,
 * so a change made meanwhile counts when it handles the events and in the next round's copy.
 */
#include "tests/testlib/tcp_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// forward: what fd has to give, to other; false once fd is done.
bool forward(int fd, int other) {
  char buf[16384];
  // Zero is end of stream and counts as done like an error, so a peer that closes only its sending
  // side ends both directions.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(other, buf + done, static_cast<std::size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpGate::~TcpGate() {
  stop_ = true;
  // Joined before lock_ is taken: run needs the lock to finish its round, so joining under it
  // could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  closeAll();
  if (listener_ >= 0) ::close(listener_);
}

bool TcpGate::listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  // Lets open bind the port again while connections cut earlier still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return false;
  }
  // With port 0 the kernel chose the port; keeping it here lets open ask for the same one.
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
  return true;
}

bool TcpGate::start() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!listenOn(0)) return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void TcpGate::closeAll() {
  for (Pair& p : pairs_) {
    ::close(p.a);
    ::close(p.b);
  }
  pairs_.clear();
}

void TcpGate::close() {
  std::lock_guard<std::mutex> g(lock_);
  closeAll();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

bool TcpGate::open() {
  std::lock_guard<std::mutex> g(lock_);
  return listener_ >= 0 || listenOn(port_);
}

void TcpGate::run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (const Pair& p : pairs_) {
        fds.push_back({p.a, POLLIN, 0});
        fds.push_back({p.b, POLLIN, 0});
      }
    }
    // The 50 ms limit bounds how long this wait can miss a set stop_ or a reopened listener; with
    // the gate closed it is only a sleep.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    for (const pollfd& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == listener_) {
        const int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) continue;
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(target_);
        if (b < 0 || ::connect(b, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(a);
          if (b >= 0) ::close(b);
          continue;
        }
        pairs_.push_back({a, b});
        continue;
      }
      // A descriptor closed by close() meanwhile belongs to no pair now.
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (it->a != f.fd && it->b != f.fd) continue;
        const int other = it->a == f.fd ? it->b : it->a;
        if (!forward(f.fd, other)) {
          ::close(it->a);
          ::close(it->b);
          // erase invalidates the iterator, so the loop must leave right after.
          pairs_.erase(it);
        }
        break;
      }
    }
  }
}

}  // namespace orvex::testing
