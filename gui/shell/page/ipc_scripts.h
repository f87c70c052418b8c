// The script a web view installs before the page's own: it puts
// globalThis.__PELORIN_IPC__ (invoke, listener, deliver) on the page over
// that web view's transport. Assembled at build time from ipc_core.js and
// the transport's ipc_<web view>.js.
#pragma once

#include <string_view>

namespace qmvacc {

std::string_view webkit_ipc_script();
std::string_view webview2_ipc_script();

}  // namespace qmvacc
