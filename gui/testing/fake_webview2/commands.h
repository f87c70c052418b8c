// The tests' commands (fake_webview2.in), each acting as the page, the user
// or the browser would on the current web view:
//   message <source-uri> <json>   the page posts a message (none from a
//                                 document loaded with web messages off)
//   navigate <uri>                the page navigates (user-initiated)
//   navigate-stopped <uri>        the page navigates, and the navigation ends
//                                 before its document commits
//   fetch <uri>                   the page fetches a resource
//   reload                        the page reloads
//   new-window <uri>              the page asks for a new window
//   process-failed <kind> [<n>]   a browser process fails (kind as a number),
//                                 reported n times in a row (1 to 10; 1 when
//                                 not given), before anything posted runs
//   complete-controller [<hresult>]
//                                 the controller held longest (the mode
//                                 controller-waits) is completed: made, or
//                                 failed with that code (0x and hexadecimal);
//                                 logged as it is before the completion
//   mark <text>                   logged as it is: a point the tests wait for
// A line that is none of these is logged as `bad-command <line>`; one that
// needs a web view while none is open as `no-webview <line>`, a
// complete-controller while none is held as `no-waiting-controller`.
#pragma once

#include <string_view>

namespace qmvacc::webview2::fake {

// Starts reading the commands file from its present end, polled from this
// thread's message loop; once per process.
void start_commands();

void run_command(std::string_view line);

}  // namespace qmvacc::webview2::fake
