// The DLL as vq_bridge_cli will use it: loaded at run time beside our stand-in
// vq_redir.dll, every function bound by its exported name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "vq_bridge_binding.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void VQBRIDGE_CALL on_line(const char* line) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(line);
}

std::vector<std::string> lines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

bool logged(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bound_bridge bind_all(HMODULE dll) {
    for (const char* name : vq_bridge_export_names) EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
    bound_bridge bridge([&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); });
    EXPECT_TRUE(bridge.complete());
    bridge.set_log_callback(&on_line);
    return bridge;
}

TEST(WindowsDll, RunsOverTheStandInDriverAndIsUnloadedOnlyOnceStopped) {
    HMODULE dll = LoadLibraryW(L"vq_bridge_core.dll");
    ASSERT_NE(dll, nullptr) << GetLastError();
    const bound_bridge bridge = bind_all(dll);
    ASSERT_EQ(bridge.add_proxy_config(1, "localhost", 11500), 1u);
    EXPECT_TRUE(logged("Resolved localhost to 127.0.0.1"));
    ASSERT_EQ(bridge.add_rule("app.exe", "*", "*", 2, 0, 1), 1u);
    ASSERT_EQ(bridge.start(), 1);
    EXPECT_EQ(bridge.last_start_error(), 0u);
    EXPECT_TRUE(logged("Ravenlink started"));
    EXPECT_TRUE(logged("Proxy config ID 1: socks5://localhost:11500"));
    EXPECT_EQ(lines().back(), "Rule: app.exe -> PROXY");
    EXPECT_EQ(bridge.stop(), 1);
    EXPECT_EQ(lines().back(), "Ravenlink stopped");

    // The workers hold the library: freed while it runs, it stays loaded and
    // running, and goes once it is stopped and its last reference is freed.
    ASSERT_EQ(bridge.start(), 1);
    EXPECT_EQ(lines().back(), "Rule: app.exe -> PROXY");
    ASSERT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(lines().back(), "Rule: app.exe -> PROXY");
    HMODULE again = LoadLibraryW(L"vq_bridge_core.dll");
    ASSERT_EQ(again, dll);
    EXPECT_EQ(bridge.stop(), 1);
    EXPECT_EQ(lines().back(), "Ravenlink stopped");
    ASSERT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetModuleHandleW(L"vq_bridge_core.dll"), nullptr);
}

TEST(WindowsDll, DriverOpenErrorsSayWhetherToGiveUp) {
    HMODULE dll = LoadLibraryW(L"vq_bridge_core.dll");
    ASSERT_NE(dll, nullptr) << GetLastError();
    const bound_bridge bridge = bind_all(dll);
    // The stand-in driver fails its opens with the code this names.
    const wchar_t* const open_error = L"VQ_REDIR_STANDIN_OPEN_ERROR";

    ASSERT_TRUE(SetEnvironmentVariableW(open_error, L"5"));
    EXPECT_EQ(bridge.start(), 0);
    EXPECT_EQ(bridge.last_start_error(), 5u);
    EXPECT_EQ(bridge.last_start_error_fatal(), 1);
    EXPECT_TRUE(logged("Failed to open vq_redir driver: error=5"));

    ASSERT_TRUE(SetEnvironmentVariableW(open_error, L"31"));
    EXPECT_EQ(bridge.start(), 0);
    EXPECT_EQ(bridge.last_start_error(), 31u);
    EXPECT_EQ(bridge.last_start_error_fatal(), 0);
    EXPECT_EQ(bridge.stop(), 0);

    ASSERT_TRUE(SetEnvironmentVariableW(open_error, nullptr));
    EXPECT_EQ(bridge.start(), 1);
    EXPECT_EQ(bridge.last_start_error(), 0u);
    EXPECT_EQ(bridge.stop(), 1);
    bridge.set_log_callback(nullptr);
    EXPECT_TRUE(FreeLibrary(dll));
}

}  // namespace
