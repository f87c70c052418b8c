// The event loop's run events as the program sees them, and its one handler:
// a close request of a window hides it instead.
#pragma once

#include <string>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

// The answer handle of a close request.
class close_request {
public:
    virtual ~close_request() = default;
    virtual void prevent_close() = 0;
};

enum class run_event_kind { ready, window_event, exit_requested, exit, other };
enum class window_event_kind { close_requested, moved, resized, focused, other };

struct run_event {
    run_event_kind kind = run_event_kind::other;
    std::string label;  // window events only
    window_event_kind window_kind = window_event_kind::other;
    close_request* answer = nullptr;  // close requests only
};

// Hides the window named in a close request, then prevents the close; a
// missing window or a failed hide stops the program. Every other event,
// exit requests included, passes untouched.
void on_run_event(app_handle& app, run_event event);

}  // namespace qmvacc::frame
