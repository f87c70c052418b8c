// A stand-in vq_bridge_core for the command-line tool's process tests on
// Linux: it exports the functions the tool binds, records every call as one
// line in the file that SCRIPTED_BRIDGE_CALLS names, and fails the step that
// SCRIPTED_BRIDGE_FAIL names: "proxy", "rule1".."rule3" (the n-th added rule),
// "start_fatal" (driver open error 5) or "start_retry" (error 31).
// SCRIPTED_BRIDGE_STOP_LINES=n makes the stop log n numbered lines first.
// Built without VQBridge_SetBlockStun and VQBridge_Start when
// SCRIPTED_BRIDGE_INCOMPLETE is defined.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vq_bridge_core.h"

namespace {

// Keeps lines recorded by different threads apart; the other globals are not guarded by it.
std::mutex g_mutex;
VQBridgeLogCallback g_log = nullptr;
VQBridgeConnectionCallback g_connection = nullptr;
// Counts the calls of VQBridge_AddRule since the library was loaded, refused ones included.
int g_rules = 0;
// This and the fatal flag stay 0 until a scripted start failure sets them.
uint32_t g_last_error = 0;
int32_t g_fatal = 0;

// False when the variable is unset. The process test sets it to an empty text for runs without a
// failure, which equals no step name.
bool failing(const std::string& step) {
    const char* fail = std::getenv("SCRIPTED_BRIDGE_FAIL");
    return fail && step == fail;
}

// The attribute lets the compiler check the arguments against the format, which is parameter 1
// with its values from 2 on. It needs a declaration of its own, as GCC does not take it on a
// definition.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    const char* path = std::getenv("SCRIPTED_BRIDGE_CALLS");
    if (path == nullptr) return;
    std::lock_guard lock(g_mutex);
    // Opened for appending at every call, so the first call creates the file and later ones add to
    // it. A file that cannot be opened loses the line without failing the call.
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);  // every line reaches the file, even when the process ends at once
}

// A null pointer must not reach %s; it is shown as a word instead.
const char* text(const char* t) { return t ? t : "(none)"; }

void log(const char* line) {
    // Without verbose level 1 or 3 the tool sets no log callback, and the line is dropped.
    if (g_log) g_log(line);
}

// Runs when the library is unloaded or the process exits normally, but not on _Exit. The missing
// "unload" line is how the tests recognize the fatal way out.
__attribute__((destructor)) void on_unload() { record("unload"); }

}  // namespace

extern "C" {

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddProxyConfig(int32_t type, const char* host, uint16_t port) {
    record("AddProxyConfig %d %s %u", type, text(host), unsigned{port});
    // A fixed id unlike 0 or the first rule numbers, so the 7 at the end of "AddRule
    // a.exe|*|*|0|0|7" shows that the tool passed this id on.
    return failing("proxy") ? 0 : 7;
}

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddRule(const char* process, const char* hosts, const char* ports,
                                                     int32_t protocol, int32_t action, uint32_t proxy_config_id) {
    record("AddRule %s|%s|%s|%d|%d|%u", text(process), text(hosts), text(ports), protocol, action, proxy_config_id);
    // Raised before the step name is built, so the first rule is "rule1". With both port lists
    // given, the main rule is the third; with none, it is "rule1" itself.
    ++g_rules;
    return failing("rule" + std::to_string(g_rules)) ? 0 : static_cast<uint32_t>(g_rules);
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DisableRule(uint32_t rule_id) {
    record("DisableRule %u", rule_id);
    return 1;
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLogCallback(VQBridgeLogCallback callback) {
    record("SetLogCallback %s", callback ? "set" : "none");
    g_log = callback;
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetConnectionCallback(VQBridgeConnectionCallback callback) {
    record("SetConnectionCallback %s", callback ? "set" : "none");
    g_connection = callback;
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLocalhostViaProxy(int32_t enabled) {
    record("SetLocalhostViaProxy %d", enabled);
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetCaptureLoopback(int32_t enabled) {
    record("SetCaptureLoopback %d", enabled);
}

#ifndef SCRIPTED_BRIDGE_INCOMPLETE
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockStun(int32_t enabled, const char* processes) {
    record("SetBlockStun %d %s", enabled, text(processes));
}
#endif

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockDoh(const char* addresses, const char* processes) {
    record("SetBlockDoh %s|%s", text(addresses), text(processes));
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetWhitelistProcesses(const char* processes) {
    record("SetWhitelistProcesses %s", text(processes));
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetSocks5AppInfo(int32_t enabled) { record("SetSocks5AppInfo %d", enabled); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetTrafficLoggingEnabled(int32_t enabled) {
    record("SetTrafficLoggingEnabled %d", enabled);
}

#ifndef SCRIPTED_BRIDGE_INCOMPLETE
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Start(void) {
    record("Start");
    // At most one of the two steps can match. "start_retry" stores 31 and not fatal, after which
    // the tool calls stop and unloads; "start_fatal" stores 5 and fatal, after which it ends at
    // once.
    for (const char* step : {"start_fatal", "start_retry"}) {
        if (!failing(step)) continue;
        const bool fatal = std::strcmp(step, "start_fatal") == 0;
        g_last_error = fatal ? 5 : 31;
        g_fatal = fatal ? 1 : 0;
        // Logged before the return, so the line is already with the tool when it learns of the
        // failure and must still be written out.
        log(fatal ? "Failed to open vq_redir driver: error=5" : "Failed to open vq_redir driver: error=31");
        return 0;
    }
    log("Ravenlink started");
    if (g_connection) g_connection("app.exe", 4321, "kernel", "example.com (93.184.216.34)", 443, "Direct");
    return 1;
}
#endif

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Stop(void) {
    record("Stop");
    const char* lines = std::getenv("SCRIPTED_BRIDGE_STOP_LINES");
    // Unset or not a number gives no lines. The numbers let a test see a lost, doubled or swapped
    // line.
    for (int i = 0, n = lines ? std::atoi(lines) : 0; i < n; ++i) log(("stop line " + std::to_string(i)).c_str());
    log("Ravenlink stopped");
    return 1;
}

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_GetLastStartError(void) {
    record("GetLastStartError");
    return g_last_error;
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_IsLastStartErrorFatal(void) {
    record("IsLastStartErrorFatal");
    return g_fatal;
}

}  // extern "C"
