// A page load and a fetch as the runtime runs them, from the message loop:
// NavigationStarting, then the document asked of WebResourceRequested like
// any other request the host filters, then NavigationCompleted. A web view
// whose page or browser process exits at every load (page_fault) fails as
// the document arrives.
#pragma once

#include <optional>
#include <string>

#include "testing/fake_webview2/webview.h"

namespace qmvacc::webview2::fake {

// Logs navigation-starting, navigation-cancelled or, after a status-200
// answer, document with the number of scripts it runs: `scripts`, those
// ready when the navigation was asked for. The web view's source becomes
// `uri` unless cancelled. Each navigation that starts ends with
// navigation-completed, success=1 for a document answered with status 200.
void load_page(webview& view, const std::wstring& uri, BOOL user_initiated, int scripts);

// A navigation the page starts and that ends before any document of it
// commits (the page stops it, or the answer has no content to show): logs
// navigation-starting, then navigation-cancelled or navigation-stopped. The
// document shown stays, and so does the source.
void start_stopped_navigation(webview& view, const std::wstring& uri);

// The status the host answered with; nothing when no filter matched or no
// handler answered. Logs not-filtered, unanswered or response.
std::optional<int> fetch(webview& view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

}  // namespace qmvacc::webview2::fake
