// The shared library as a host sees it: loaded at run time, every function
// bound by its exported name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vq_bridge_binding.h"

// Start binds the relays' fixed ports.
#include "private_network_test_env.h"

namespace {

// The lines of Start and Stop; the relays' threads log their own as they come up.
std::mutex g_mutex;
std::vector<std::string> g_lines;
void VQBRIDGE_CALL on_line(const char* line) {
    const std::string text(line);
    if (text.rfind("Local proxy", 0) == 0 || text.rfind("UDP relay", 0) == 0) return;
    std::lock_guard lock(g_mutex);
    g_lines.push_back(text);
}
std::string first_line() {
    std::lock_guard lock(g_mutex);
    return g_lines.empty() ? "" : g_lines.front();
}
std::string last_line() {
    std::lock_guard lock(g_mutex);
    return g_lines.empty() ? "" : g_lines.back();
}

TEST(SharedLibrary, LoadsBindsByNameAndRuns) {
    void* library = dlopen(VQ_BRIDGE_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : vq_bridge_export_names) EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "_ZN3vqb11log_messageEPKcz"), nullptr);  // internals stay hidden

    const bound_bridge bridge([&](const char* name) { return dlsym(library, name); });
    ASSERT_TRUE(bridge.complete());
    bridge.set_log_callback(&on_line);
    const uint32_t config = bridge.add_proxy_config(1, "127.0.0.1", 11500);
    ASSERT_EQ(config, 1u);
    ASSERT_EQ(bridge.add_rule("app.exe", "*", "*", 2, 0, config), 1u);
    ASSERT_EQ(bridge.start(), 1);
    EXPECT_EQ(bridge.last_start_error(), 0u);
    EXPECT_EQ(first_line(), "Ravenlink started");
    EXPECT_EQ(last_line(), "Rule: app.exe -> PROXY");
    EXPECT_EQ(bridge.stop(), 1);
    EXPECT_EQ(last_line(), "Ravenlink stopped");
    bridge.set_log_callback(nullptr);
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
