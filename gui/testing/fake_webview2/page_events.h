// What the page and the browser raise besides page loads: a message from the
// page, a request for a new window, a failed browser process.
#pragma once

#include <string>
#include <string_view>

#include "testing/fake_webview2/webview.h"

namespace qmvacc::webview2::fake {

// WebMessageReceived from a page at `source`; `json` is the message as the
// page's postMessage would serialise it. A document loaded with web
// messages off sends none: logs message-not-sent.
void receive_message(webview& view, std::wstring_view source, std::string_view json);

// NewWindowRequested; logs new-window with what the handlers decided.
void request_new_window(webview& view, std::wstring_view uri);

// ProcessFailed; logs process-failed before the handlers run. A browser
// process's end then releases the completion its web view held.
void fail_process(webview& view, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

}  // namespace qmvacc::webview2::fake
