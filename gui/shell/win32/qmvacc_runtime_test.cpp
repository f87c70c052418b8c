// qmvacc.exe without WebView2Loader.dll beside it: it finds the runtime that
// EdgeUpdate registered (the stand-in's EmbeddedBrowserWebView.dll in a
// version folder of its own for each registration) or the fixed-version one
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names, and makes its page through the
// runtime's own entry point. Each stand-in logs beside itself, so the log
// that exists says which one was taken. The order's every case is a row of
// runtime_search_test.cpp; these rows prove the registry's real keys and
// views, the loading and the call.
//
// The registrations go into the registry of this test's own Wine prefix:
// the test program runs in a private copy of the project's prefix
// (wine-run-private-net.sh, through win32_test_display.sh), which ends with
// it, so the shared prefix's machine-wide keys are never written. Each row
// begins and ends with no EdgeUpdate key at all.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "shell/win32/qmvacc_under_test.h"

namespace qmvacc::win32 {
namespace {

using namespace under_test;

constexpr std::string_view runtime_page = "http://pelorin.localhost/index.html";

constexpr wchar_t stable[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t beta[] = L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr wchar_t edge_browser[] = L"{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}";
constexpr wchar_t version[] = L"131.0.2903.146";

// Where EdgeUpdate registers: the machine's keys in the registry's 32-bit
// view, and the user's.
enum class hive { machine, user };

struct hive_key {
    HKEY root;
    REGSAM view;
};
hive_key key_of(hive h) {
    return h == hive::machine ? hive_key{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY} : hive_key{HKEY_CURRENT_USER, 0};
}

constexpr wchar_t edge_update[] = L"SOFTWARE\\Microsoft\\EdgeUpdate";

// The EdgeUpdate keys a row writes; none before it and none after.
class registrations {
public:
    registrations() { clear(); }
    ~registrations() { clear(); }
    registrations(const registrations&) = delete;
    registrations& operator=(const registrations&) = delete;

    // Clients\{client} with its version (pv) and the folder of its version folders (location).
    static bool add(hive h, std::wstring_view client, std::wstring_view pv, const fs::path& location) {
        const hive_key where = key_of(h);
        const std::wstring path = std::wstring(edge_update) + L"\\Clients\\" + std::wstring(client);
        HKEY key = nullptr;
        if (RegCreateKeyExW(where.root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | where.view, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const bool written = set_text(key, L"pv", pv) && set_text(key, L"location", location.native());
        RegCloseKey(key);
        return written;
    }

private:
    static bool set_text(HKEY key, const wchar_t* name, std::wstring_view text) {
        const std::wstring value(text);
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    static void clear() {
        for (const hive h : {hive::machine, hive::user}) {
            const hive_key where = key_of(h);
            HKEY key = nullptr;
            if (RegOpenKeyExW(where.root, edge_update, 0, KEY_ALL_ACCESS | where.view, &key) != ERROR_SUCCESS) continue;
            RegDeleteTreeW(key, nullptr);
            RegCloseKey(key);
        }
    }
};

// The variable set for the programs this test starts, and unset after.
class fixed_version_folder_variable {
public:
    explicit fixed_version_folder_variable(const std::wstring& folder) {
        SetEnvironmentVariableW(name, folder.c_str());
    }
    ~fixed_version_folder_variable() { SetEnvironmentVariableW(name, nullptr); }
    fixed_version_folder_variable(const fixed_version_folder_variable&) = delete;
    fixed_version_folder_variable& operator=(const fixed_version_folder_variable&) = delete;

private:
    static constexpr wchar_t name[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
};

// A runtime registered in the row: its registration, and the stand-in in its
// version folder (unless the row leaves the DLL out).
struct registered {
    hive where;
    const wchar_t* client;
    std::wstring pv = version;
    bool with_dll = true;
};

// The fixed-version runtime's folder, as the variable names it: relative to the program's.
constexpr wchar_t fixed_folder[] = L"fixed runtime";

class QmvaccRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t prefix[8];
        if (GetEnvironmentVariableW(L"PELORIN_PRIVATE_WINEPREFIX", prefix, 8) == 0) {
            if (GetEnvironmentVariableW(L"CI", prefix, 8) > 0) FAIL() << "not in a Wine prefix of its own";
            GTEST_SKIP() << "not in a Wine prefix of its own: the machine's registry is not this test's to write";
        }
    }

    // The stand-in's folder for registration n of the row in `installed`:
    // <installation>\runtime-<n>\Application\<pv>\EBWebView\x64.
    static fs::path location(const installation& installed, std::size_t n) {
        return installed.folder() / (L"runtime-" + std::to_wstring(n)) / L"Application";
    }
    static webview2::fake::fake_webview2_folder runtime_of(const installation& installed, std::size_t n,
                                                          const registered& r) {
        return webview2::fake::fake_webview2_folder(location(installed, n) / r.pv / L"EBWebView" / L"x64");
    }
    static webview2::fake::fake_webview2_folder fixed_runtime(const installation& installed) {
        return webview2::fake::fake_webview2_folder(installed.folder() / fixed_folder / L"EBWebView" / L"x64");
    }

    // Registers each runtime of the row and puts its stand-in in place.
    static bool install(const installation& installed, const std::vector<registered>& runtimes) {
        for (std::size_t n = 0; n < runtimes.size(); ++n) {
            const registered& r = runtimes[n];
            if (!registrations::add(r.where, r.client, r.pv, location(installed, n))) return false;
            if (r.with_dll && !runtime_of(installed, n, r).install_runtime()) return false;
        }
        return true;
    }
};

constexpr int through_loader = -1;
constexpr int through_fixed_folder = -2;

TEST_F(QmvaccRuntime, FindsTheRuntimeWithoutTheLoaderAndTakesTheFirstThatCounts) {
    struct row {
        const char* name;
        std::vector<registered> runtimes;
        bool loader = false;
        bool fixed = false;
        int taken = 0;  // the registration whose runtime makes the page, or one of the above
    };
    // Each row starts the program once (up to two seconds under Wine), so
    // the rows that only try the search's rules are runtime_search_test.cpp's.
    const row rows[] = {
        // Both keys read, each in its own place (the machine's in the 32-bit
        // view: the 64-bit one holds nothing), the machine's first.
        {"machine-wide before per user", {{hive::user, stable}, {hive::machine, stable}}, false, false, 1},
        // The file checked before a registration is taken.
        {"machine-wide without the runtime's DLL",
         {{hive::machine, stable, version, false}, {hive::user, beta}},
         false,
         false,
         1},
        {"the variable's fixed-version folder", {{hive::machine, stable}}, false, true, through_fixed_folder},
        {"the loader beside the program", {{hive::machine, stable}}, true, false, through_loader},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const installation installed("qmvacc-runtime", r.loader);
        ASSERT_TRUE(installed.ready());
        const registrations registry;
        ASSERT_TRUE(install(installed, r.runtimes));
        std::optional<fixed_version_folder_variable> variable;
        if (r.fixed) {
            ASSERT_TRUE(fixed_runtime(installed).install_runtime());
            variable.emplace(fixed_folder);
        }
        const auto n = static_cast<std::size_t>(r.taken);
        const webview2::fake::fake_webview2_folder taken =
            r.taken == through_loader         ? installed.runtime()
            : r.taken == through_fixed_folder ? fixed_runtime(installed)
                                              : runtime_of(installed, n, r.runtimes[n]);

        started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(taken.wait_for_line("document " + std::string(runtime_page) + " scripts=1"))
            << taken.log() << read_file(installed.folder() / "out.txt");
        EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_of(program.id(), L"PelorinWindow")) != FALSE; }));

        // Called as the loader calls the runtime: forwarded to a runtime
        // already running for the folder, the runtime's type, the program's
        // user data folder, no options.
        const std::string environment = taken.log_lines().at(0);
        const std::string runtime_type = r.taken == through_fixed_folder ? "1" : "0";
        const std::string expected_start =
            r.taken == through_loader
                ? "environment browser-folder=(null) user-data="
                : "environment entry=CreateWebViewEnvironmentWithOptionsInternal check-running-instance=1 "
                  "runtime-type=" + runtime_type + " module=" + utf8(taken.runtime_dll()) + " user-data=";
        EXPECT_TRUE(environment.starts_with(expected_start)) << environment;
        EXPECT_TRUE(environment.ends_with("\\AppData\\Local\\com.orlent.qmv options=null")) << environment;
        EXPECT_TRUE(taken.refusals().empty()) << taken.log();

        // No other runtime was called.
        std::vector<webview2::fake::fake_webview2_folder> others;
        if (r.taken != through_loader) others.push_back(installed.runtime());
        if (r.taken != through_fixed_folder) others.push_back(fixed_runtime(installed));
        for (std::size_t n = 0; n < r.runtimes.size(); ++n) {
            if (static_cast<int>(n) != r.taken) others.push_back(runtime_of(installed, n, r.runtimes[n]));
        }
        for (const auto& other : others) {
            EXPECT_FALSE(fs::exists(other.path() / "fake_webview2.log")) << utf8(other.path());
        }
        EXPECT_EQ(read_file(installed.folder() / "out.txt"), "");
    }
}

// A runtime update while the program runs puts a new version in place and
// may remove the one in use, whose web view then cannot be made: the web
// view made anew for it comes from the runtime registered by then.
TEST_F(QmvaccRuntime, AWebViewMadeAnewComesFromTheRuntimeRegisteredByThen) {
    const installation installed("qmvacc-runtime-updated", false);
    ASSERT_TRUE(installed.ready());
    const registrations registry;
    const registered before{hive::machine, stable};
    const registered updated{hive::machine, stable, L"132.0.2957.115"};
    ASSERT_TRUE(install(installed, {before}));
    const webview2::fake::fake_webview2_folder old_runtime = runtime_of(installed, 0, before);
    const webview2::fake::fake_webview2_folder new_runtime = runtime_of(installed, 0, updated);
    old_runtime.set_mode("controller-waits");

    started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(old_runtime.wait_for_line("controller-waiting")) << old_runtime.log();
    ASSERT_TRUE(new_runtime.install_runtime());
    ASSERT_TRUE(registrations::add(updated.where, updated.client, updated.pv, location(installed, 0)));
    old_runtime.command("complete-controller 0x80004005");

    ASSERT_TRUE(new_runtime.wait_for_line("document " + std::string(runtime_page) + " scripts=1"))
        << new_runtime.log() << old_runtime.log() << read_file(installed.folder() / "out.txt");
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_of(program.id(), L"PelorinWindow")) != FALSE; }));
    EXPECT_EQ(old_runtime.lines_starting("environment ").size(), 1u) << old_runtime.log();
    EXPECT_TRUE(old_runtime.refusals().empty()) << old_runtime.log();
    EXPECT_TRUE(new_runtime.refusals().empty()) << new_runtime.log();
}

// Nothing that counts (only the Edge browser registered: it is no runtime),
// a runtime's DLL without the entry point, or one that does not load (a
// damaged install): the start stops as every failed start does, before any
// window shows.
TEST_F(QmvaccRuntime, WithoutARuntimeToCallTheStartSaysWhyAndStops) {
    // What the first registration's folder holds as its runtime's DLL.
    enum class first_dll { as_installed, loader_build, not_a_dll };
    struct row {
        const char* name;
        std::vector<registered> runtimes;
        first_dll dll;
    };
    const row rows[] = {
        {"only the Edge browser", {{hive::machine, edge_browser}, {hive::user, edge_browser}}, first_dll::as_installed},
        {"a DLL without the runtime's entry point", {{hive::user, stable, version, false}}, first_dll::loader_build},
        {"a DLL that does not load", {{hive::machine, stable, version, false}}, first_dll::not_a_dll},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const installation installed("qmvacc-runtime-missing", false);
        ASSERT_TRUE(installed.ready());
        const registrations registry;
        ASSERT_TRUE(install(installed, r.runtimes));
        std::string report = "error while running the application: ";
        const fs::path dll = runtime_of(installed, 0, r.runtimes[0]).runtime_dll();
        if (r.dll != first_dll::as_installed) fs::create_directories(dll.parent_path());
        switch (r.dll) {
            case first_dll::as_installed:
                report += "no WebView2 runtime is installed (0x80070002): looked for " +
                          utf8(installed.folder() / L"WebView2Loader.dll") + ", then the folder ";
                break;
            case first_dll::loader_build:
                fs::copy_file(webview2::fake::built_fake(webview2::fake::loader_file), dll);
                report += utf8(dll) + " has no CreateWebViewEnvironmentWithOptionsInternal";
                break;
            case first_dll::not_a_dll:
                std::ofstream(dll) << "not a DLL";
                report += "cannot load " + utf8(dll) + ": ";
                break;
        }

        started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
        ASSERT_TRUE(program.started());
        const HWND box = message_box(program.id());
        ASSERT_NE(box, nullptr);
        const std::string shown = message_box_text(box);
        EXPECT_TRUE(shown.starts_with(report)) << shown;
        EXPECT_FALSE(IsWindowVisible(window_of(program.id(), L"PelorinWindow")));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(program.exit_code(30'000), 101u);
        EXPECT_EQ(read_file(installed.folder() / "out.txt"), shown + "\n");
        for (std::size_t n = 0; n < r.runtimes.size(); ++n) {
            EXPECT_FALSE(fs::exists(runtime_of(installed, n, r.runtimes[n]).path() / "fake_webview2.log"));
        }
    }
}

}  // namespace
}  // namespace qmvacc::win32
