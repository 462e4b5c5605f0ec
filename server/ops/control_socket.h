// ControlSocket: the server's local socket for its administrator
// (ORVEX_CONTROL_SOCKET, under the service /run/orvex/control.sock).
//
// A stream socket of the file system, mode 0660: only its owner (the
// service user), its group and root can connect, and the service's runtime
// directory (mode 0750) keeps everyone else from even reaching it. One
// request a connection: a command line ("status" or "reload"), then the
// server's answer and the end of the connection. The answer's first line is
// "OK" or "FAILED <reason>"; the lines after it are the command's report.
//
// The server side is served on the service thread, one request at a time,
// so that a reload asked here never runs beside one asked by SIGHUP; each
// request has kControlTimeoutMs to arrive and to be taken, so a client that
// connects and says nothing cannot hold the service thread.
#pragma once

#include <functional>
#include <string>

#include "protocol/tls_ptr.h"

namespace orvex {

inline constexpr int kControlTimeoutMs = 2000;

class ControlSocket {
 public:
  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // open: listens on path (a stale socket file there is replaced). False
  // with error naming the setting, the path and why.
  [[nodiscard]] bool open(const std::string& path, std::string& error);
  // fd: the listening descriptor, -1 when not open (for poll()).
  int fd() const { return listen_.get(); }

  // Handler: the answer to one command line ("OK\n..." or "FAILED ...\n").
  using Handler = std::function<std::string(const std::string& command)>;
  // serveOne: takes one waiting connection, reads its command, answers it
  // with handler and closes it. Nothing happens when none waits.
  void serveOne(const Handler& handler);

 private:
  UniqueFd listen_;
  std::string path_;
};

// ControlResult: what a request over the control socket came to.
enum class ControlResult {
  kOk,           // the server answered OK; answer holds its report
  kFailed,       // the server answered FAILED; answer holds the reason
  kUnreachable,  // no server answers at path (error says why)
};

// controlRequest: sends command to the server at path and waits for its
// answer (at most timeoutMs for each read).
ControlResult controlRequest(const std::string& path, const std::string& command, int timeoutMs, std::string& answer,
                             std::string& error);

}  // namespace orvex
