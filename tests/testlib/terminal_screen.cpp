/*
 * Writes the bytes and an end mark to a temporary file, has a tmux pane print that file, and
 * captures the pane repeatedly until the mark shows or the deadline passes. The tmux commands go
 * through run() with the same private socket name, so they reach one server. That server is ended
 * before the capture is judged, and the text ahead of the mark becomes the result.
 */
#include "tests/testlib/terminal_screen.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

namespace {

// The last thing drawn: once it shows, the terminal has drawn all before it.
constexpr char kEndMark[] = "<<end of output>>";

// run: argv to its end, its standard output in *out; its exit status.
int run(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails; _exit leaves without flushing stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // If the parent kept its own write end open, read() would never report the end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    if (out != nullptr) out->append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TerminalScreen renderOnTerminal(const std::string& bytes, int cols, int rows) {
  static std::atomic<int> serial{0};
  TerminalScreen screen;
  TempDir dir("orvex-screen");
  const std::string file = dir.file("output");
  // Whatever the output left the terminal in, the mark starts a line of its own.
  if (!writeFile(file, bytes + "\r\n" + kEndMark)) {
    screen.error = "cannot write " + file;
    return screen;
  }
  const std::string socket = "orvex-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  const std::vector<std::string> tmux = {"tmux", "-L", socket, "-f", "/dev/null"};
  auto with = [&tmux](std::vector<std::string> rest) {
    std::vector<std::string> argv = tmux;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  const std::string history = std::to_string(100000);
  // The file name reaches sh as $0, so it needs no quoting inside the script. The sleep keeps the
  // pane alive after cat ends, for longer than the 20 seconds the capture loop allows.
  if (run(with({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s", "screen", "sh", "-c",
                "cat \"$0\"; exec sleep 60", file}),
          nullptr) != 0) {
    screen.error = "tmux could not start a session";
    return screen;
  }
  std::string pidText;
  run(with({"display-message", "-p", "-t", "screen", "#{pid}"}), &pidText);
  // Empty output parses as 0, which the server > 1 test below rejects; kill() with 0 would signal
  // the test's own process group.
  const pid_t server = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string drawn;
  for (;;) {
    drawn.clear();
    // The two "-" bounds cover the whole history and the visible screen; -J joins wrapped lines,
    // so the mark is found even where a narrow pane splits it.
    run(with({"capture-pane", "-p", "-J", "-t", "screen", "-S", "-", "-E", "-"}), &drawn);
    if (drawn.find(kEndMark) != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server this call started, and nothing else, by its pid.
  if (server > 1) kill(server, SIGTERM);
  const std::size_t mark = drawn.find(kEndMark);
  if (mark == std::string::npos) {
    screen.error = "the terminal did not draw the whole output in time";
    return screen;
  }
  screen.text = drawn.substr(0, mark);
  screen.ok = true;
  return screen;
}

}  // namespace orvex::testing
