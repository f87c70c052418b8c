// The application as the shell's hooks and the window layer see it: the
// context, the window layer's port, the plugin services and the router
// through which every call of the page passes.
#pragma once

#include <string>

#include "command/command_call.h"
#include "command/command_runtime.h"
#include "shell/app_context.h"
#include "shell/permissions.h"
#include "shell/plugin_services.h"
#include "shell/frame/app_ports.h"

namespace qmvacc {

// One call of the page, as the window layer receives it.
struct page_call {
    std::string command;
    command_payload args;
    std::string window_label;  // the calling window
    std::string document;      // the calling document's tag (page/page_messages.h)
    call_origin origin = call_origin::own_content;
    // Answers may come from worker threads; the window layer's sink carries
    // them over to its own thread.
    answer_channel answer;
};

class shell_app {
public:
    shell_app(const app_context& context, frame::app_handle& windows, command_runtime& runtime)
        : context_(context), windows_(windows), runtime_(runtime), services_(context, windows, runtime) {}

    // A plugin command goes to its plugin when the permission set allows it
    // for the calling window and origin, else it is refused; any other name
    // goes to the program's command handler, and a name that handler does
    // not know gets the "command not found" error.
    void route(page_call call);

    const app_context& context() const { return context_; }
    frame::app_handle& windows() { return windows_; }
    event_hub& events() { return services_.events(); }

private:
    const app_context& context_;
    frame::app_handle& windows_;
    command_runtime& runtime_;
    plugin_services services_;
};

}  // namespace qmvacc
