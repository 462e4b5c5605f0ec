/*
 * Runs the chat client's text console, from connecting and registering to the end of the session.
 * The menu leads to the user list, and from there a call made or accepted leads to the chat, which
 * never goes back to the menu. The number last typed and one line buffer are shared by these
 * stages. Both the menu and the chat end in the same shutdown, which destroys the caller's Client.
 */
#include "client/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/client_output.h"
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

// What menuLoop does after the user list. kMenu is returned only with selection_ at 0, so the
// loop's next pass shuts down instead of showing the menu.
enum class Next { kMenu, kChat };

// Holds references only, so the client pointer, the UI and the input must outlive it.
class Console {
 public:
  Console(std::unique_ptr<Client>& client, UserIf& ui, LineInput& input)
      : client_(client), ui_(ui), input_(input) {
    std::memcpy(line_, kGreeting, kGreetingLength);
  }

  void startUp(std::string& passphrase);
  int menuLoop();

 private:
  Next userListAndCall();
  int chatLoop();
  int shutdown();

  std::unique_ptr<Client>& client_;
  UserIf& ui_;
  LineInput& input_;
  // The last number typed: first the menu choice, then the user to call. 0 ends the program from
  // either place; -1 means nothing chosen yet.
  int selection_ = -1;
  // The chat line buffer; it holds the greeting until the first call.
  unsigned char line_[1024] = {};
};

void Console::startUp(std::string& passphrase) {
  Client& c = *client_;
  int len = 0;
  if (c.initSSL() != 0) outf("Client %d: InitSSL...\t\t\tFailed\n", pid());
  c.setpassword(passphrase.c_str());
  // passphrase is the caller's own string, so this must come after setpassword has read it.
  wipeString(passphrase);
  if (c.loadCertificates() != 0) outf("Client %d: LoadCertificates from CA...\tFailed\n", pid());
  if (c.openConnection() != 0) outf("Client %d: OpenConnection...\t\t\tFailed\n", pid());
  if (c.startSSL(nullptr, &len) != 0) outf("Client %d: StartSSLcommunication \t\tFailed\n", pid());
  if (c.registerToServer(nullptr, &len) == Client::kNotRegistered) {
    outf("Client %d: Register On Server...\t\tFailed\n", pid());
  }
}

// Each pass acts on the number read by the pass before, so the initial -1 brings up the menu
// first, as does a number other than 0 or 1.
int Console::menuLoop() {
  selection_ = -1;
  for (;;) {
    if (selection_ == 0) {
      outf("Recieved value %d. terminating now...\n", selection_);
      return shutdown();
    }
    if (selection_ == 1) {
      if (userListAndCall() == Next::kChat) return chatLoop();
      continue;  // the selection is 0 here
    }
    ui_.display("Choose correct option...\n");
    ui_.mainMenu();
    input_.discardBuffered();
    // End of input counts as 0, so the next pass shuts down rather than asking again.
    if (input_.readNumber(selection_) == LineInput::Result::kEnd) selection_ = 0;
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
  ui_.showUser(list.get(), len);

  for (;;) {
    out("Beginning of select call\n");
    const int n = input_.wait(kUserListWaitMs);
    outf("select returned %d\n", n);
    if (n == -1) perror("UI sequence:: select()");
    if (n > 0) {
      if (input_.readNumber(selection_) == LineInput::Result::kEnd) selection_ = 0;
      out("ENTER NOW::\n ");
    }
    // 0 means the wait ran out with nothing typed; only then is the connection checked and the
    // wait repeated, which is how an incoming call is noticed.
    if (n != 0) break;
    if (c.isconnected() == 1) break;
  }
  // A call from another client, accepted by the listener meanwhile, goes
  // straight to the chat; the number typed is then not used.
  if (c.isconnected() == 1) return Next::kChat;
  outf("Selected value: %d\n", selection_);
  if (selection_ == 0) return Next::kMenu;

  c.initiateChatSession(selection_);
  while (c.isconnected() != 1) {
  }
  out("sending data...\n");
  // Only the side that places the call gets here, and line_ still holds the greeting because
  // chatLoop, which overwrites it, never returns to the menu.
  if (c.sendData(line_, kGreetingLength) != Client::kSent) {
    outf("Client %d: greeting not sent\n", pid());
  }
  out("Data sent...\n");
  return Next::kChat;
}

int Console::chatLoop() {
  Client& c = *client_;
  for (;;) {
    const int n = input_.wait(kChatWaitMs);
    if (n == -1) perror("UI sequence:: select()");
    if (n <= 0) continue;
    out("Sending:: ");
    char* text = reinterpret_cast<char*>(line_);
    const LineInput::Result r = input_.readLine(text, kLineRead);
    if (r == LineInput::Result::kEnd) {
      outf("Recieved value %d. terminating now...\n", 0);
      return shutdown();
    }
    if (r != LineInput::Result::kOk) continue;
    // Once a chat has begun there always is a Session, so the send is never
    // refused; the line buffer holds ciphertext afterwards.
    if (c.sendData(line_, static_cast<int>(std::strlen(text))) != Client::kSent) {
      outf("Client %d: line not sent\n", pid());
    }
  }
}

int Console::shutdown() {
  int len = 0;
  if (client_->stopSSL(nullptr, &len) != 0) {
    outf("Client %d: Stop SSL connection... \t\tFailed\n", pid());
  }
  // client_ refers to the caller's pointer, so that is empty afterwards and no other Console
  // method may run.
  client_.reset();
  return 0;
}

}  // namespace

int runConsole(std::unique_ptr<Client>& client, UserIf& ui, LineInput& input,
               std::string& passphrase) {
  Console console(client, ui, input);
  console.startUp(passphrase);
  return console.menuLoop();
}

}  // namespace orvex
