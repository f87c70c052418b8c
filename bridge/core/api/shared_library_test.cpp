// The shared library as a host sees it: loaded at run time, every function
// bound by its exported name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vq_bridge_binding.h"

namespace {

std::vector<std::string> g_lines;
void VQBRIDGE_CALL on_line(const char* line) { g_lines.emplace_back(line); }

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
    EXPECT_EQ(g_lines.front(), "Ravenlink started");
    EXPECT_EQ(g_lines.back(), "Rule: app.exe -> PROXY");
    EXPECT_EQ(bridge.stop(), 1);
    EXPECT_EQ(g_lines.back(), "Ravenlink stopped");
    bridge.set_log_callback(nullptr);
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
