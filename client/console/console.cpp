#include "client/console/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/console/chat_command.h"
#include "client/console/peer_pick.h"
#include "client/net/exit_status.h"
#include "client/output/client_output.h"
#include "protocol/foreign_text.h"
#include "protocol/settings.h"

namespace orvex {

namespace {

constexpr char kGreeting[] = "Hi this is me. Lets begin!";
constexpr int kGreetingLength = 26;
static_assert(sizeof kGreeting - 1 == kGreetingLength, "the greeting is 26 bytes");
// A chat line: at most 999 characters with its newline, and a zero byte.
constexpr std::size_t kLineRead = 1000;
constexpr int kUserListWaitMs = 5000;
constexpr int kChatWaitMs = 1000;

int pid() { return static_cast<int>(getpid()); }

// Where the console goes after the user list.
enum class Next {
  kExit,  // 0 typed (or input ended): the menu then ends the program
  kMenu,  // the call could not be made: the menu again
  kChat,  // a call runs
  kLost,  // the connection to the server is gone: the program ends
};

class Console {
 public:
  Console(std::unique_ptr<Client>& client, UserIf& ui, LineInput& input) : client_(client), ui_(ui), input_(input) {}

  // startUp: the start-up steps. 0 when all succeeded; otherwise the failed
  // step's message has been printed and its cause on standard error, the
  // Client is gone, and the result is the exit status.
  int startUp(std::string& passphrase);
  int menuLoop();

 private:
  // startFailed: the cause that the Client found (or fallback when it found
  // none) on standard error; the Client is released. The exit status.
  int startFailed(const StartFailure& fallback);
  // connectionLost: the one line about the lost connection, on the screen
  // and on standard error; the Client is released as at Shutdown. The exit
  // status.
  int connectionLost();
  Next userListAndCall();
  // conference: several users called at once into one conference.
  Next conference(const std::vector<int32_t>& ids);
  // chatLoop: the chat of the current call until it ends, by this user or
  // by the other side.
  void chatLoop();
  // chatInput: what the piece of a line in line_ asks for, done: false when
  // it ended the call. atLineStart as parseChatLine takes it, updated.
  bool chatInput(bool& atLineStart);
  // sendLine: the chat line in line_ from offset on, as one DATA packet.
  void sendLine(std::size_t offset);
  int shutdown();

  std::unique_ptr<Client>& client_;
  UserIf& ui_;
  LineInput& input_;
  int selection_ = -1;
  // A line typed at the user list after a call had been taken: the chat's
  // first line.
  std::string pendingLine_;
  // The chat line buffer: the greeting at the start of each call placed,
  // then each chat line typed.
  unsigned char line_[1024] = {};
};

int Console::startUp(std::string& passphrase) {
  using Kind = StartFailure::Kind;
  Client& c = *client_;
  int len = 0;
  // Each step needs the one before: the first that fails ends the program,
  // rather than a menu that could do nothing.
  if (c.initSSL() != 0) {
    outf("Client %d: InitSSL...\t\t\tFailed\n", pid());
    return startFailed({Kind::kSettings, "cannot set up TLS (ORVEX_CA_FILE)"});
  }
  c.setpassword(passphrase.c_str());
  wipeString(passphrase);
  if (c.loadCertificates() != 0) {
    outf("Client %d: LoadCertificates from CA...\tFailed\n", pid());
    return startFailed({Kind::kSettings,
                        "cannot load client.crt and clientkey.pem "
                        "(ORVEX_CLIENT_PASSPHRASE)"});
  }
  std::string e2eReason;
  if (!c.loadE2eContext(&e2eReason)) {
    outf("Client %d: Load end-to-end context...\tFailed\n", pid());
    return startFailed({Kind::kSettings, e2eReason});
  }
  // Each server in turn, until one answers; the step reported is the one
  // where the last server failed, the cause names every server tried.
  switch (c.connectToServer(&len)) {
    case Client::ConnectStep::kConnected:
      break;
    case Client::ConnectStep::kConnection:
      outf("Client %d: OpenConnection...\t\t\tFailed\n", pid());
      return startFailed(
          {Kind::kUnreachable, "cannot connect to " + c.serverListText() + " (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)"});
    case Client::ConnectStep::kHandshake:
      outf("Client %d: StartSSLcommunication \t\tFailed\n", pid());
      return startFailed({Kind::kUnreachable, "the TLS handshake with " + c.serverListText() +
                                                  " failed (ORVEX_SERVER_HOST, ORVEX_SERVER_PORT)"});
    case Client::ConnectStep::kGreeting:
    default:
      outf("Client %d: Greeting from server...\t\tFailed\n", pid());
      return startFailed(
          {Kind::kUnreachable, "no server of " + c.serverListText() + " answered the greeting (ORVEX_SERVER_HOST)"});
  }
  if (c.registerToServer(nullptr, &len) == Client::kNotRegistered) {
    outf("Client %d: Register On Server...\t\tFailed\n", pid());
    return startFailed({Kind::kUnreachable, "the server " + c.serverAddress() + " did not register this client"});
  }
  return kExitOk;
}

int Console::startFailed(const StartFailure& fallback) {
  const StartFailure& found = client_->startFailure();
  const StartFailure& f = found.kind != StartFailure::Kind::kNone ? found : fallback;
  reportOnStderr("client: " + f.reason);
  const int status = exitStatusFor(f.kind);
  client_.reset();
  return status;
}

int Console::connectionLost() {
  const std::string& alert = client_->rejectedByServer();
  if (!alert.empty()) {
    // Not a failure of the network: this certificate is no longer let in.
    reportOnScreenAndStderr("client: the server " + client_->serverAddress() +
                            " ended the connection: it no longer accepts this client's "
                            "certificate (" +
                            foreignText(alert) + ")");
    input_.setWake(-1);
    client_.reset();
    return kExitNoPermission;
  }
  reportOnScreenAndStderr("client: lost the connection to the server " + client_->serverAddress());
  input_.setWake(-1);
  // As at Shutdown: the listener has ended; the Session with its
  // keystreams, the connection, the context and the pass phrase go with the
  // Client, the shared key as main returns.
  client_.reset();
  return kExitUnavailable;
}

int Console::menuLoop() {
  selection_ = -1;
  // The console hears at once when the connection goes, wherever it waits.
  input_.setWake(client_->connectionLostFd());
  for (;;) {
    if (client_->connectionLost()) return connectionLost();
    if (selection_ == 0) {
      outf("Recieved value %d. terminating now...\n", selection_);
      return shutdown();
    }
    if (selection_ == 1) {
      const Next next = userListAndCall();
      if (next == Next::kLost) return connectionLost();
      if (next == Next::kChat) chatLoop();
      // After a call, or one that could not be made, the menu is shown
      // again on the same connection and id; a 0 at the list ends here.
      if (next != Next::kExit) selection_ = -1;
      continue;
    }
    ui_.display("Choose correct option...\n");
    ui_.mainMenu();
    input_.discardBuffered();
    const LineInput::Result r = input_.readNumber(selection_);
    if (r == LineInput::Result::kWoken) continue;
    if (r == LineInput::Result::kEnd) selection_ = 0;
    outf("Value = %d\n", selection_);
  }
}

Next Console::userListAndCall() {
  Client& c = *client_;
  std::unique_ptr<ClientInfo> list;
  int len = 0;
  if (c.getActiveUserList(list, &len) != 0) {
    outf("Client %d: User List from server...\t\tFailed\n", pid());
  }
  if (c.connectionLost()) return Next::kLost;
  ui_.showUser(list.get(), len);

  for (;;) {
    out("Beginning of select call\n");
    const int n = input_.wait(kUserListWaitMs);
    if (n == LineInput::kWoken) return Next::kLost;
    outf("select returned %d\n", n);
    if (n == -1) traceSystemError("UI sequence:: select()");
    if (n > 0) {
      char typed[kLineRead] = {};
      const LineInput::Result r = input_.readLine(typed, sizeof typed);
      if (r == LineInput::Result::kWoken) return Next::kLost;
      out("ENTER NOW::\n ");
      // A call taken by the listener meanwhile makes this line the first
      // of its chat, as the person meant it once the call showed.
      if (r == LineInput::Result::kOk && c.currentCall() != 0) {
        pendingLine_ = typed;
        return Next::kChat;
      }
      // An id or a name from the list; what is not one of them says so and
      // asks again, rather than calling whoever some number names.
      const PeerPick pick =
          r == LineInput::Result::kEnd ? PeerPick{PickKind::kExit, 0, {}, {}} : pickPeer(typed, list.get(), c.ownId());
      if (pick.kind == PickKind::kExit) {
        selection_ = 0;
      } else if (pick.kind == PickKind::kConference) {
        return conference(pick.ids);
      } else if (pick.kind == PickKind::kCall) {
        selection_ = pick.id;
      } else {
        if (!pick.line.empty()) say(pick.line + "\n");
        continue;
      }
    }
    if (n != 0) break;
    if (c.isconnected() == 1) break;
  }
  if (c.connectionLost()) return Next::kLost;
  // A call from another client, accepted by the listener meanwhile, goes
  // straight to the chat; the number typed is then not used.
  if (c.isconnected() == 1) return Next::kChat;
  outf("Selected value: %d\n", selection_);
  if (selection_ == 0) return Next::kExit;

  c.initiateChatSession(selection_);
  outf("Waiting for client#%d to answer...\n", selection_);
  switch (c.awaitCallAnswer()) {
    case Client::CallAnswer::kAccepted:
      break;
    case Client::CallAnswer::kRefused:
      // The listener has said so ("Could not connect to client#N").
      return Next::kMenu;
    case Client::CallAnswer::kConnectionLost:
    default:
      outf("Client %d: no connection to the server\n", pid());
      return Next::kLost;
  }
  // Every call placed opens with the greeting; the buffer holds the
  // ciphertext of an earlier call's last line otherwise.
  std::memset(line_, 0, sizeof line_);
  std::memcpy(line_, kGreeting, kGreetingLength);
  out("sending data...\n");
  if (c.sendData(line_, kGreetingLength) != Client::kSent) {
    outf("Client %d: greeting not sent\n", pid());
  }
  out("Data sent...\n");
  return Next::kChat;
}

Next Console::conference(const std::vector<int32_t>& ids) {
  Client& c = *client_;
  if (!c.startConference(ids)) return Next::kMenu;
  out("Waiting for the server to make the conference...\n");
  switch (c.awaitCallAnswer()) {
    case Client::CallAnswer::kAccepted:
      return Next::kChat;
    case Client::CallAnswer::kRefused:
      return Next::kMenu;
    case Client::CallAnswer::kConnectionLost:
    default:
      return Next::kLost;
  }
}

void Console::chatLoop() {
  Client& c = *client_;
  // The call this chat belongs to; when it is no longer the current one it
  // has ended (its line is printed where it ended), even if another call
  // has been taken since.
  const uint64_t call = c.currentCall();
  // A conference says so itself once it has a verified member.
  if (call != 0 && !c.inConference()) {
    sayf("In a call with client#%d: /hangup ends it, /help lists the commands\n", c.sessionView().peerId);
  }
  bool atLineStart = true;
  char* text = reinterpret_cast<char*>(line_);
  if (call != 0 && !pendingLine_.empty()) {
    std::memset(line_, 0, sizeof line_);
    std::memcpy(line_, pendingLine_.data(), std::min(pendingLine_.size(), kLineRead - 1));
    pendingLine_.clear();
    if (!chatInput(atLineStart)) return;
  }
  pendingLine_.clear();
  while (call != 0 && c.currentCall() == call) {
    const int n = input_.wait(kChatWaitMs);
    if (n == LineInput::kWoken) return;
    if (n == -1) traceSystemError("UI sequence:: select()");
    if (n <= 0 || c.currentCall() != call) continue;
    out("Sending:: ");
    const LineInput::Result r = input_.readLine(text, kLineRead);
    if (r == LineInput::Result::kWoken) return;
    if (r == LineInput::Result::kEnd) {
      c.hangUp();
      return;
    }
    if (r != LineInput::Result::kOk) continue;
    if (!chatInput(atLineStart)) return;
  }
}

bool Console::chatInput(bool& atLineStart) {
  char* text = reinterpret_cast<char*>(line_);
  const ChatLine parsed = parseChatLine(text, atLineStart);
  const std::size_t length = std::strlen(text);
  atLineStart = length > 0 && text[length - 1] == '\n';
  switch (parsed.command) {
    case ChatCommand::kHangUp:
      client_->hangUp();
      return false;
    case ChatCommand::kInvite:
      client_->inviteToConference(parsed.argument);
      return true;
    case ChatCommand::kMembers: {
      const std::string members = client_->conferenceMembers();
      say(members.empty() ? std::string("/members lists the members of a conference; this is a call\n")
                          : members + "\n");
      return true;
    }
    case ChatCommand::kHelp:
    case ChatCommand::kUnknown:
      say(chatHelp());
      return true;
    case ChatCommand::kSend:
    default:
      sendLine(parsed.textOffset);
      return true;
  }
}

void Console::sendLine(std::size_t offset) {
  char* text = reinterpret_cast<char*>(line_);
  if (offset > 0) std::memmove(text, text + offset, std::strlen(text + offset) + 1);
  const int length = static_cast<int>(std::strlen(text));
  // The line buffer holds ciphertext afterwards.
  if (client_->sendData(line_, length) != Client::kSent) {
    outf("Client %d: line not sent\n", pid());
  }
}

int Console::shutdown() {
  input_.setWake(-1);
  int len = 0;
  if (client_->stopSSL(nullptr, &len) != 0) {
    outf("Client %d: Stop SSL connection... \t\tFailed\n", pid());
  }
  client_.reset();
  return 0;
}

}  // namespace

int runConsole(std::unique_ptr<Client>& client, UserIf& ui, LineInput& input, std::string& passphrase) {
  Console console(client, ui, input);
  const int failed = console.startUp(passphrase);
  if (failed != kExitOk) return failed;
  return console.menuLoop();
}

}  // namespace orvex
