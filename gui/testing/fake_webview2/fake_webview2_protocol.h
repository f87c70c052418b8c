// The files through which the stand-in WebView2 runtime and the tests talk,
// all in the folder of the stand-in's DLL (WebView2Loader.dll, or the
// runtime's EmbeddedBrowserWebView.dll):
//   fake_webview2.log   written: one line per event, UTF-8, emptied at the
//                       process's first call of its entry point; a call the
//                       runtime would refuse is a line "refused <where>: ..."
//   fake_webview2.mode  read when an environment is asked for: one line
//                       (no-runtime, environment-fails, busy ...; modes.h
//                       says what each fails), rewritten as it is spent
//   fake_webview2.in    commands the tests append, one per line
//   fake_webview2.script-<n>.js, fake_webview2.response-<n>.bin
//                       scripts the host added and bodies it answered with
#pragma once

#include <string>

namespace qmvacc::webview2::fake {

inline constexpr char loader_file[] = "WebView2Loader.dll";
inline constexpr char runtime_file[] = "EmbeddedBrowserWebView.dll";
inline constexpr char log_file[] = "fake_webview2.log";
inline constexpr char mode_file[] = "fake_webview2.mode";
inline constexpr char commands_file[] = "fake_webview2.in";
// The start of each log line that records a refused call.
inline constexpr char refusal_prefix[] = "refused ";

inline std::string script_file(int n) { return "fake_webview2.script-" + std::to_string(n) + ".js"; }
inline std::string response_body_file(int n) { return "fake_webview2.response-" + std::to_string(n) + ".bin"; }

}  // namespace qmvacc::webview2::fake
