// The console program on the main thread: the start-up sequence, the menu,
// the user list with calling or being called, the chat loop and Shutdown.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "client/console/line_input.h"
#include "client/console/user_if.h"

namespace orvex {

// runConsole: runs the start-up steps on client (handing it passphrase,
// which is wiped as soon as the Client holds it), then the menu loop until
// Shutdown, where client is stopped and destroyed. The end of input at the
// menu or the user list counts as a 0 typed at the menu; in a call it hangs
// up, as "/hangup" does, and the menu follows. Calls come and go any number
// of times on the one connection. Returns the program's exit status
// (client/exit_status.h): 0 after Shutdown; when a start-up step fails, its
// message, then one line on standard error with the cause, and 78, 69 or 77
// (StartFailure); when the connection to the server is lost, one line on
// the screen and standard error, and 69. client is destroyed on every way
// out.
int runConsole(std::unique_ptr<Client>& client, UserIf& ui, LineInput& input, std::string& passphrase);

}  // namespace orvex
