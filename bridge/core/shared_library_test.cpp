// The shared library as a host sees it: loaded at run time, every function
// bound by its exported name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vq_bridge_core.h"

namespace {

std::vector<std::string> g_lines;
void VQBRIDGE_CALL on_line(const char* line) { g_lines.emplace_back(line); }

const char* const export_names[] = {
    "VQBridge_AddRule", "VQBridge_EnableRule", "VQBridge_DisableRule", "VQBridge_DeleteRule",
    "VQBridge_EditRule", "VQBridge_GetRulePosition", "VQBridge_MoveRuleToPosition", "VQBridge_AddProxyConfig",
    "VQBridge_EditProxyConfig", "VQBridge_DeleteProxyConfig", "VQBridge_TestProxyConfig",
    "VQBridge_SetLocalhostViaProxy", "VQBridge_SetCaptureLoopback", "VQBridge_SetBlockStun",
    "VQBridge_SetBlockDoh", "VQBridge_SetSocks5AppInfo", "VQBridge_SetLogCallback",
    "VQBridge_SetConnectionCallback", "VQBridge_SetTrafficLoggingEnabled", "VQBridge_ClearConnectionLogs",
    "VQBridge_SetWhitelistProcesses", "VQBridge_Start", "VQBridge_Stop", "VQBridge_GetLastStartError",
    "VQBridge_IsLastStartErrorFatal",
};

// The declaration only gives the type: nothing here links to the library.
#define BIND(library, fn) reinterpret_cast<decltype(&fn)>(dlsym(library, #fn))

TEST(SharedLibrary, LoadsBindsByNameAndRuns) {
    void* library = dlopen(VQ_BRIDGE_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : export_names) EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "_ZN3vqb11log_messageEPKcz"), nullptr);  // internals stay hidden

    const auto set_log = BIND(library, VQBridge_SetLogCallback);
    const auto add_config = BIND(library, VQBridge_AddProxyConfig);
    const auto add_rule = BIND(library, VQBridge_AddRule);
    const auto start = BIND(library, VQBridge_Start);
    const auto stop = BIND(library, VQBridge_Stop);
    const auto last_error = BIND(library, VQBridge_GetLastStartError);
    set_log(&on_line);
    const uint32_t config = add_config(1, "127.0.0.1", 11500);
    ASSERT_EQ(config, 1u);
    ASSERT_EQ(add_rule("app.exe", "*", "*", 2, 0, config), 1u);
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(last_error(), 0u);
    EXPECT_EQ(g_lines.front(), "Ravenlink started");
    EXPECT_EQ(g_lines.back(), "Rule: app.exe -> PROXY");
    EXPECT_EQ(stop(), 1);
    EXPECT_EQ(g_lines.back(), "Ravenlink stopped");
    set_log(nullptr);
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
