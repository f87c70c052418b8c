// What the stand-in's two ways in (loader_exports.cpp: WebView2Loader.dll's
// export; runtime_exports.cpp: the runtime's own, in EmbeddedBrowserWebView.dll)
// share: the log begun, the runtime's rules for the calling thread and the
// handler, and the environment made from the mode the test chose.
#pragma once

#include <windows.h>

#include "shell/win32/webview2/webview2_interfaces.h"
#include "testing/fake_webview2/call_rules.h"

namespace qmvacc::webview2::fake {

// The first call of the process, whatever its outcome, empties the log.
void start_log_once();

// What both refuse before anything: a thread outside a single-threaded
// apartment, no completion handler.
HRESULT refuse_thread_or_handler(const call& c, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Makes the user data folder and posts the environment's completion (or the
// failure the mode asks for) to the calling thread's message loop; the first
// environment of the process starts reading the tests' commands there.
HRESULT make_environment(const call& c, PCWSTR user_data_folder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace qmvacc::webview2::fake
