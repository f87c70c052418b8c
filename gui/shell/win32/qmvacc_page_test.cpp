// qmvacc.exe's page, with the stand-in WebView2 runtime beside it: what the
// host asks of the runtime, the files it serves under its origin, the calls
// it takes (from its own page only) and answers, the navigations it allows,
// and how the web view follows the window. And the program whose web view is
// slow to come: its window shows only once the web view is made; and the
// program that cannot show its page: it says why and stops, its window never
// shown.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command/json_value.h"
#include "shell/win32/qmvacc_under_test.h"

namespace qmvacc::win32 {
namespace {

using namespace under_test;

constexpr std::string_view own_page = "http://pelorin.localhost/index.html";
constexpr std::string_view policy =
    "Content-Security-Policy: default-src * data: blob: 'unsafe-inline' 'unsafe-eval' 'unsafe-hashes';";

// The page's source files, where the Windows program sees the checkout.
fs::path web_source(std::string_view file) { return fs::path(PELORIN_WEB_SOURCE) / file; }

std::string message(std::string_view source, std::string_view json_text) {
    return "message " + std::string(source) + " " + std::string(json_text);
}

std::string message_box_text(HWND box) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    return sys::from_wide(text, sys::unpaired_surrogates::replace);
}

// The message box `process` shows, once it shows one with its text.
HWND message_box(DWORD process) {
    HWND box = nullptr;
    eventually([&] { return (box = window_of(process, L"#32770")) != nullptr && !message_box_text(box).empty(); });
    return box;
}

class QmvaccPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installed_.ready());
        program_.emplace(installed_.program(), std::vector<std::string>{utf8(installed_.program())},
                         installed_.folder(), installed_.folder() / "out.txt");
        ASSERT_TRUE(program_->started());
        ASSERT_TRUE(runtime().wait_for_line("document " + std::string(own_page) + " scripts=1")) << runtime().log();
        // The first load is over, its last line written: the lines a test
        // waits for from here on come of its own doing.
        ASSERT_TRUE(runtime().wait_for_line("navigation-completed " + std::string(own_page) + " success=1"))
            << runtime().log();
        window_ = window_of(program_->id(), L"PelorinWindow");
        ASSERT_NE(window_, nullptr);
    }

    // Whatever the test did, the program asked nothing the runtime refuses.
    void TearDown() override { EXPECT_TRUE(runtime().refusals().empty()) << runtime().log(); }

    const webview2::fake::fake_webview2_folder& runtime() const { return installed_.runtime(); }
    std::size_t lines_so_far() const { return runtime().log_lines().size(); }
    std::string output() const { return read_file(installed_.folder() / "out.txt"); }

    // Runs the command and waits for the first log line after it that starts with `start`.
    std::optional<std::string> after(std::string_view command, std::string_view start) const {
        const std::size_t from = lines_so_far();
        runtime().command(command);
        return runtime().wait_for_line_starting(start, from);
    }

    installation installed_{"qmvacc-page"};
    std::optional<started_program> program_;
    HWND window_ = nullptr;
};

TEST_F(QmvaccPage, TheWebViewIsMadeAsTheWindowAsksBeforeThePageLoads) {
    const std::vector<std::string> lines = runtime().log_lines();
    // The runtime's data go under the user's local application data, named
    // by the application's identifier; never beside the program.
    const std::string environment = lines.at(0);
    EXPECT_TRUE(environment.starts_with("environment browser-folder=(null) user-data=")) << environment;
    EXPECT_TRUE(environment.ends_with("\\AppData\\Local\\com.orlent.qmv options=null")) << environment;

    const std::vector<std::string> in_order{
        "controller parent-class=PelorinWindow",
        "setting IsZoomControlEnabled 0",
        "setting AreDevToolsEnabled 0",
        "setting AreDefaultContextMenusEnabled 1",
        "bounds 0 0 440 680",
        "add NavigationStarting",
        "add NavigationCompleted",
        "add WebResourceRequested",
        "filter http://pelorin.localhost/* 0",
        "add WebMessageReceived",
        "add NewWindowRequested",
        "add ProcessFailed",
        "script-added 1",
        "navigate " + std::string(own_page),
        "navigation-starting " + std::string(own_page),
        "response " + std::string(own_page) + " 200 OK body=fake_webview2.response-1.bin headers=Content-Type: text/html|" +
            std::string(policy),
        "document " + std::string(own_page) + " scripts=1",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        if (at < in_order.size() && line == in_order[at]) ++at;
    }
    EXPECT_EQ(at, in_order.size()) << "missing or out of order: " << in_order.at(std::min(at, in_order.size() - 1))
                                   << "\n" << runtime().log();
    EXPECT_TRUE(runtime().lines_starting("unsupported").empty()) << runtime().log();

    EXPECT_EQ(runtime().response_body(1), read_file(web_source("index.html")));
    const std::string bridge = runtime().script(1);
    EXPECT_NE(bridge.find("__PELORIN_IPC__"), std::string::npos);
    EXPECT_NE(bridge.find("chrome.webview"), std::string::npos);
}

TEST_F(QmvaccPage, RequestsUnderItsOriginGetTheEmbeddedFilesAndNothingElseIsAnswered) {
    struct row {
        std::string uri;
        std::string line;  // the start of the log line that answers the fetch
    };
    const row rows[] = {
        {"http://pelorin.localhost/main.js", "response http://pelorin.localhost/main.js 200 OK body=fake_webview2.response-2.bin "
                                             "headers=Content-Type: text/javascript|" + std::string(policy)},
        {"http://pelorin.localhost/missing.js", "response http://pelorin.localhost/missing.js 404 Not Found body=- headers="},
        {"http://pelorin.localhost/index.html/", "response http://pelorin.localhost/index.html/ 404 Not Found body=-"},
        {"https://example.com/main.js", "not-filtered https://example.com/main.js"},
        {"http://pelorin.localhost.example/main.js", "not-filtered http://pelorin.localhost.example/main.js"},
    };
    for (const auto& r : rows) {
        EXPECT_TRUE(after("fetch " + r.uri, r.line)) << r.uri << "\n" << runtime().log();
    }
    EXPECT_EQ(runtime().response_body(2), read_file(web_source("main.js")));
}

TEST_F(QmvaccPage, ACallReachesItsCommandAndItsAnswerSettlesThatCall) {
    const std::string exe_path = json_string_text(utf8(installed_.program()));
    const auto answer = after(message(own_page, R"({"id":1,"tag":"d1","cmd":"get_exe_path","args":{}})"), "posted ");
    ASSERT_TRUE(answer) << runtime().log();
    EXPECT_EQ(*answer, R"(posted {"id":1,"tag":"d1","ok":true,"value":)" + exe_path + "}");

    // An unknown command gets its error, under the call's own address.
    EXPECT_EQ(after(message(own_page, R"({"id":9007199254740991,"tag":"d1","cmd":"no_such","args":{}})"), "posted "),
              R"(posted {"id":9007199254740991,"tag":"d1","ok":false,"value":"Command no_such not found"})");
}

TEST_F(QmvaccPage, MessagesFromOutsideOrWithoutAnAddressToAnswerAreRefused) {
    const std::size_t from = lines_so_far();
    const std::string refused[] = {
        message("https://example.com/", R"({"id":2,"tag":"d1","cmd":"get_exe_path"})"),
        message("http://pelorin.localhost.example/index.html", R"({"id":3,"tag":"d1","cmd":"get_exe_path"})"),
        message("http://pelorin.localhost@example.com/", R"({"id":4,"tag":"d1","cmd":"get_exe_path"})"),
        message("about:blank", R"({"id":5,"tag":"d1","cmd":"get_exe_path"})"),
        message(own_page, R"({"tag":"d1","cmd":"get_exe_path"})"),
        message(own_page, R"({"id":0,"tag":"d1","cmd":"get_exe_path"})"),
        message(own_page, R"({"id":"6","tag":"d1","cmd":"get_exe_path"})"),
        message(own_page, R"({"id":1.5,"tag":"d1","cmd":"get_exe_path"})"),
        message(own_page, R"({"id":9,"cmd":"get_exe_path"})"),
        message(own_page, R"({"id":10,"tag":10,"cmd":"get_exe_path"})"),
        message(own_page, R"(["get_exe_path"])"),
    };
    for (const std::string& command : refused) runtime().command(command);
    // An addressed message that names no command is answered as such; then a
    // call whose answer comes after all the others would have.
    runtime().command(message(own_page, R"({"id":7,"tag":"d1","args":{}})"));
    runtime().command(message(own_page, R"({"id":8,"tag":"d1","cmd":"get_exe_path"})"));
    ASSERT_TRUE(runtime().wait_for_line_starting(R"(posted {"id":8,)", from)) << runtime().log();
    const std::vector<std::string> posted = runtime().lines_starting("posted ", from);
    ASSERT_EQ(posted.size(), 2u) << runtime().log();
    EXPECT_EQ(posted[0], R"(posted {"id":7,"tag":"d1","ok":false,"value":"not a call"})");
}

// A reload (F5, Ctrl+R, the host's own) makes a new document, which numbers
// its calls and listeners from 1 again, while the native side still holds
// the earlier document's listener: each event names the document that
// registered its listener, and the page takes only those under its own tag
// (gui/web_tests), so the earlier document's listener gets nothing.
TEST_F(QmvaccPage, EventsReachThePageAsMessagesForTheDocumentThatListened) {
    const auto listen = [&](const std::string& document) {
        return after(message(own_page, R"({"id":1,"tag":")" + document +
                                           R"(","cmd":"event.listen","args":{"event":"single-instance","handler":1}})"),
                     R"(posted {"id":1,"tag":")" + document + R"(","ok":true,)");
    };
    ASSERT_TRUE(listen("d1")) << runtime().log();
    ASSERT_TRUE(after("reload", "navigation-completed " + std::string(own_page) + " success=1")) << runtime().log();
    ASSERT_TRUE(listen("d2")) << runtime().log();
    const std::size_t from = lines_so_far();
    {
        started_program second(installed_.program(), {"qmvacc", "--again"}, installed_.folder(),
                               installed_.folder() / "second.txt");
        ASSERT_EQ(second.exit_code(30'000), 0u);
    }
    const std::string payload =
        R"(,"handler":1,"payload":{"args":["qmvacc","--again"],"cwd":)" + json_string_text(utf8(installed_.folder())) + "}}";
    ASSERT_TRUE(runtime().wait_for_line_starting(R"(posted {"event":"single-instance","tag":"d2")", from))
        << runtime().log();
    EXPECT_EQ(runtime().lines_starting("posted ", from),
              (std::vector<std::string>{R"(posted {"event":"single-instance","tag":"d1")" + payload,
                                        R"(posted {"event":"single-instance","tag":"d2")" + payload}))
        << runtime().log();
}

TEST_F(QmvaccPage, ThePageStaysWithinItsOriginAndOpensNoWindow) {
    struct row {
        std::string command;
        std::string line;
    };
    const row rows[] = {
        {"navigate https://example.com/", "navigation-cancelled https://example.com/"},
        {"navigate http://pelorin.localhost.example/index.html",
         "navigation-cancelled http://pelorin.localhost.example/index.html"},
        {"navigate file:///C:/windows/win.ini", "navigation-cancelled file:///C:/windows/win.ini"},
        {"navigate http://pelorin.localhost/index.html", "document http://pelorin.localhost/index.html scripts=1"},
        {"new-window https://example.com/", "new-window https://example.com/ handled=1 new-window-set=0"},
    };
    for (const auto& r : rows) {
        const std::size_t from = lines_so_far();
        runtime().command(r.command);
        EXPECT_TRUE(runtime().wait_for_line(r.line, from)) << r.command << "\n" << runtime().log();
    }
}

TEST_F(QmvaccPage, TheWebViewFollowsTheWindow) {
    // A close only hides the window; the web view is hidden with it and kept.
    std::size_t from = lines_so_far();
    PostMessageW(window_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(runtime().wait_for_line("visible 0", from)) << runtime().log();
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_) == FALSE; }));

    // The tray's "显示" shows and focuses it, and the web view with it.
    from = lines_so_far();
    PostMessageW(window_of(program_->id(), L"PelorinTray"), WM_COMMAND, 1, 0);
    EXPECT_TRUE(runtime().wait_for_line("visible 1", from)) << runtime().log();
    EXPECT_TRUE(runtime().wait_for_line("focus 0", from)) << runtime().log();

    // Minimised, the web view is hidden (it stops drawing); restored, shown again.
    for (const auto& [command, line] : {std::pair{SW_MINIMIZE, "visible 0"}, std::pair{SW_RESTORE, "visible 1"}}) {
        from = lines_so_far();
        ShowWindow(window_, command);
        EXPECT_TRUE(runtime().wait_for_line(line, from)) << line << "\n" << runtime().log();
    }
    // Closed while minimised, then shown by the tray's "显示": the window
    // comes back minimised, and its web view stays hidden until it is restored.
    from = lines_so_far();
    ShowWindow(window_, SW_MINIMIZE);
    EXPECT_TRUE(runtime().wait_for_line("visible 0", from)) << runtime().log();
    PostMessageW(window_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_) == FALSE; }));
    from = lines_so_far();
    PostMessageW(window_of(program_->id(), L"PelorinTray"), WM_COMMAND, 1, 0);
    EXPECT_EQ(runtime().wait_for_line_starting("visible ", from), std::optional<std::string>("visible 0"))
        << runtime().log();
    EXPECT_TRUE(IsIconic(window_));
    from = lines_so_far();
    ShowWindow(window_, SW_RESTORE);
    EXPECT_TRUE(runtime().wait_for_line("visible 1", from)) << runtime().log();

    // A new size of the window is the web view's new bounds.
    RECT outer{};
    GetWindowRect(window_, &outer);
    from = lines_so_far();
    SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left + 60, outer.bottom - outer.top + 40,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(window_, &client);
    EXPECT_EQ(client.right, 440 + 60);
    EXPECT_TRUE(runtime().wait_for_line("bounds 0 0 " + std::to_string(client.right) + " " +
                                            std::to_string(client.bottom),
                                        from))
        << runtime().log();

    // "退出" hands the page its exit.
    from = lines_so_far();
    PostMessageW(window_of(program_->id(), L"PelorinTray"), WM_COMMAND, 3, 0);
    EXPECT_TRUE(runtime().wait_for_line("execute-script window.onExit()", from)) << runtime().log();
    EXPECT_TRUE(runtime().lines_starting("controller-closed").empty()) << runtime().log();
}

TEST_F(QmvaccPage, AFailedProcessIsLoggedAndThePageLoadedAgain) {
    std::size_t from = lines_so_far();
    runtime().command("process-failed 1");
    EXPECT_TRUE(runtime().wait_for_line("reload", from)) << runtime().log();
    EXPECT_TRUE(runtime().wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
    EXPECT_NE(output().find("the web view's process failed (kind 1)\n"), std::string::npos) << output();

    // The browser process gone takes the whole web view: it is made again.
    from = lines_so_far();
    runtime().command("process-failed 0");
    for (const std::string line : {"controller-closed", "controller parent-class=PelorinWindow"}) {
        EXPECT_TRUE(runtime().wait_for_line(line, from)) << line << "\n" << runtime().log();
    }
    EXPECT_TRUE(runtime().wait_for_line_starting("environment ", from)) << runtime().log();
    EXPECT_TRUE(runtime().wait_for_line_starting("document " + std::string(own_page) + " scripts=", from))
        << runtime().log();
    // The new page answers.
    EXPECT_TRUE(after(message(own_page, R"({"id":1,"tag":"d2","cmd":"get_exe_path"})"), R"(posted {"id":1,"tag":"d2","ok":true,)"));
}

// The runtime reports a page that does not respond every few seconds until
// it does. Three reports in a row: the first is waited out, the second loads
// the page again, once. Still not responding once that load completed, the
// page's web view is made anew; still not in that one, the program says so
// as it does when it cannot start, and stops.
TEST_F(QmvaccPage, AnUnresponsivePageIsLoadedAgainThenMadeAnewThenReported) {
    const std::string completed = "navigation-completed " + std::string(own_page) + " success=1";
    const auto reloads = [&](std::size_t from) { return runtime().lines_starting("reload", from).size(); };
    std::size_t from = lines_so_far();
    ASSERT_TRUE(after("process-failed 2 3", "process-failed 2")) << runtime().log();
    ASSERT_TRUE(runtime().wait_for_line(completed, from)) << runtime().log();
    EXPECT_EQ(reloads(from), 1u) << runtime().log();

    from = lines_so_far();
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(runtime().wait_for_line("controller-closed", from)) << runtime().log();
    ASSERT_TRUE(runtime().wait_for_line(completed, from)) << runtime().log();
    EXPECT_EQ(reloads(from), 0u) << runtime().log();
    EXPECT_EQ(runtime().lines_starting("environment ", from).size(), 1u) << runtime().log();

    runtime().command("process-failed 2 2");
    const HWND box = message_box(program_->id());
    ASSERT_NE(box, nullptr);
    const std::string report =
        "error while running the application: the web view's page does not respond, even in a web view made anew";
    EXPECT_EQ(message_box_text(box), report);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program_->exit_code(30'000), 101u);

    const std::string waiting = "the web view's page does not respond; waiting for it\n";
    const std::string reloading = "the web view's page still does not respond; loading it again\n";
    const std::string remaking =
        "the web view's page still does not respond after loading it again; making the web view anew\n";
    // The third report of the first three came before the reload: it is the
    // first of the reload's own slack.
    EXPECT_EQ(output(), waiting + reloading + waiting + waiting + remaking + waiting + report + "\n");
}

// The page's exit path ends the program with safe_quit: the web view is
// closed before the process ends, so that its browser processes are on
// their way out when the program is started again.
TEST_F(QmvaccPage, TheProgramsEndClosesItsWebViewFirst) {
    const std::size_t from = lines_so_far();
    runtime().command(message(own_page, R"({"id":1,"tag":"d1","cmd":"safe_quit"})"));
    EXPECT_EQ(program_->exit_code(30'000), 0u);
    EXPECT_EQ(runtime().lines_starting("controller-closed", from).size(), 1u) << runtime().log();
}

// The display's scale (DPI) of the programs started from now on: Wine's
// LogPixels, which each process reads once, as it starts. The former value
// comes back at the end (the prefix is the test's own copy, and this
// program's cases run one at a time).
// The desktop keeps the scale of the program that makes it for the rest of
// the run: explorer.exe, started by the first program that needs a desktop
// when none is up (the one wineboot started closes a second after its last
// program leaves, which a loaded machine can outlast before this program
// starts). Wine scales what another process sets on a per-monitor aware
// window from its own scale to the desktop's: a size this program gave
// qmvacc's window later on would come out 144/96 as large. So the desktop
// is up before the scale changes.
class display_scale {
public:
    explicit display_scale(DWORD dpi) {
        GetDesktopWindow();
        DWORD size = sizeof(former_);
        had_value_ = RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_DWORD, nullptr, &former_, &size) ==
                     ERROR_SUCCESS;
        set_ = RegSetKeyValueW(HKEY_CURRENT_USER, key, value, REG_DWORD, &dpi, sizeof(dpi)) == ERROR_SUCCESS;
    }
    ~display_scale() {
        if (had_value_) {
            RegSetKeyValueW(HKEY_CURRENT_USER, key, value, REG_DWORD, &former_, sizeof(former_));
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, key, value);
        }
    }
    display_scale(const display_scale&) = delete;
    display_scale& operator=(const display_scale&) = delete;
    bool set() const { return set_; }

private:
    static constexpr wchar_t key[] = L"Control Panel\\Desktop";
    static constexpr wchar_t value[] = L"LogPixels";
    DWORD former_ = 0;
    bool had_value_ = false;
    bool set_ = false;
};

// Window sizes read by a thread of this awareness are physical pixels.
class per_monitor_aware_thread {
public:
    per_monitor_aware_thread() : former_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}
    ~per_monitor_aware_thread() { SetThreadDpiAwarenessContext(former_); }
    per_monitor_aware_thread(const per_monitor_aware_thread&) = delete;
    per_monitor_aware_thread& operator=(const per_monitor_aware_thread&) = delete;

private:
    DPI_AWARENESS_CONTEXT former_;
};

TEST(QmvaccScaled, At144DpiTheWindowKeepsItsLogicalSizeAndTheWebViewFillsItsPhysicalPixels) {
    const display_scale scale(144);
    ASSERT_TRUE(scale.set());
    const installation installed("qmvacc-scaled");
    ASSERT_TRUE(installed.ready());
    started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
    ASSERT_TRUE(program.started());
    const auto& runtime = installed.runtime();
    ASSERT_TRUE(runtime.wait_for_line("document " + std::string(own_page) + " scripts=1")) << runtime.log();

    const per_monitor_aware_thread physical;
    RECT client{};
    ASSERT_TRUE(GetClientRect(window_of(program.id(), L"PelorinWindow"), &client));
    EXPECT_EQ(client.right, 660);  // 440 × 1.5
    EXPECT_EQ(client.bottom, 1020);  // 680 × 1.5
    const std::vector<std::string> bounds = runtime.lines_starting("bounds ");
    ASSERT_FALSE(bounds.empty()) << runtime.log();
    EXPECT_EQ(bounds.back(), "bounds 0 0 660 1020") << runtime.log();
    EXPECT_TRUE(runtime.refusals().empty()) << runtime.log();
}

// Whatever fails before the page began (the loader, the runtime, the
// environment, the controller even when tried again) stops the program
// without ever showing its window.
TEST(QmvaccWithoutPage, SaysWhyOnStandardErrorAndInAMessageBoxAndStops) {
    struct row {
        const char* name;
        bool loader;
        std::string_view mode;
        std::string report;  // after "error while running the application: "
        std::string_view report_end = "";
        std::size_t environments = 1;  // asked of the runtime
        fs::path program = built_program();
    };
    // Neither the loader nor a runtime: the line names where it looked, the loader's path first.
    const std::string no_loader = "no WebView2 runtime is installed (0x80070002): looked for ";
    const std::string no_controller = "cannot make the web view: the WebView2 runtime cannot start: ";
    const row rows[] = {
        {"no-loader", false, "", no_loader, "", 0},
        {"no-runtime", true, "no-runtime", "no WebView2 runtime is installed (0x80070002)"},
        {"no-environment", true, "environment-fails", "the WebView2 runtime cannot start: ", "(0x80004005)"},
        // Tried once more from a new environment, then reported.
        {"no-controller", true, "controller-fails", no_controller, "(0x80004005)", 2},
        // Before anything of the page: no loader is looked for.
        {"in-mta", false, "", "the window's thread cannot enter a single-threaded apartment: ", "(0x80010106)", 0,
         test_program(L"qmvacc_in_mta.exe")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const installation installed(std::string("qmvacc-") + r.name, r.loader, r.program);
        ASSERT_TRUE(installed.ready());
        if (!r.mode.empty()) installed.runtime().set_mode(r.mode);
        std::string report = "error while running the application: " + r.report;
        if (r.report == no_loader) report += utf8(installed.folder() / L"WebView2Loader.dll");

        started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
        ASSERT_TRUE(program.started());
        const HWND box = message_box(program.id());
        ASSERT_NE(box, nullptr);
        const std::string shown = message_box_text(box);
        EXPECT_TRUE(shown.starts_with(report) && shown.ends_with(r.report_end)) << shown;
        EXPECT_FALSE(IsWindowVisible(window_of(program.id(), L"PelorinWindow")));
        EXPECT_EQ(installed.runtime().lines_starting("environment ").size(), r.environments)
            << installed.runtime().log();
        EXPECT_EQ(program.exit_code(0), std::nullopt) << "the program waits for the user";
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(program.exit_code(30'000), 101u);
        // The first failure of a controller that is tried again is said, not reported.
        const std::string first_failure =
            r.environments == 2 ? shown.substr(shown.find(no_controller)) + "; trying again from a new environment\n"
                                : "";
        EXPECT_EQ(read_file(installed.folder() / "out.txt"), first_failure + shown + "\n");
        // Nor was the box shown from inside one of the runtime's calls.
        EXPECT_TRUE(installed.runtime().refusals().empty()) << installed.runtime().log();
    }
}

// A web view that cannot be made at first is made from a new environment:
// once for a controller that failed (a runtime update may have removed its
// environment's version), and within a few seconds for the previous
// instance's browser processes that still close after a quick restart
// (ERROR_BUSY or ERROR_INVALID_STATE, from the loader's function, the
// environment or the controller).
TEST(QmvaccWithoutPage, AWebViewThatCannotBeMadeAtFirstIsMadeFromANewEnvironment) {
    struct row {
        std::string_view mode;
        std::size_t environments;
    };
    for (const row& r : {row{"controller-fails-once", 2}, row{"busy call 1 busy", 2},
                         row{"busy controller 2 invalid-state", 3}}) {
        SCOPED_TRACE(r.mode);
        const installation installed("qmvacc-made-again");
        ASSERT_TRUE(installed.ready());
        installed.runtime().set_mode(r.mode);
        started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
        ASSERT_TRUE(program.started());
        const auto& runtime = installed.runtime();
        ASSERT_TRUE(runtime.wait_for_line("document " + std::string(own_page) + " scripts=1")) << runtime.log();
        EXPECT_EQ(runtime.lines_starting("environment ").size(), r.environments) << runtime.log();
        EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_of(program.id(), L"PelorinWindow")) != FALSE; }));
        EXPECT_EQ(window_of(program.id(), L"#32770"), nullptr) << "no message box";
        EXPECT_EQ(program.exit_code(0), std::nullopt);
        EXPECT_TRUE(runtime.refusals().empty()) << runtime.log();
        // Each failure said in a line of its own.
        const std::string output = read_file(installed.folder() / "out.txt");
        EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')), r.environments - 1)
            << output;
    }
}

// A web view whose page process exits at every load (one that cannot start
// on this machine, say) is loaded again twice, and the third exit within a
// minute reported; one whose browser process does is made anew once, and
// the second exit within a minute reported: as a failure to start is, and
// the program stops.
TEST(QmvaccFailingWebView, AWebViewThatKeepsFailingIsReportedAndTheProgramStops) {
    struct row {
        std::string_view mode;
        std::string report;  // after "error while running the application: "
        int kind;
        int exits;
    };
    const row rows[] = {
        {"page-exits", "the web view's page process exited 3 times within 60 s", 1, 3},
        {"browser-exits", "the web view's browser process exited again within 60 s of the web view being made anew",
         0, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        const installation installed(std::string("qmvacc-") + std::string(r.mode));
        ASSERT_TRUE(installed.ready());
        installed.runtime().set_mode(r.mode);
        started_program program(installed.program(), {"qmvacc"}, installed.folder(), installed.folder() / "out.txt");
        ASSERT_TRUE(program.started());
        const HWND box = message_box(program.id());
        ASSERT_NE(box, nullptr) << installed.runtime().log() << read_file(installed.folder() / "out.txt");
        const std::string report = "error while running the application: " + r.report;
        EXPECT_EQ(message_box_text(box), report);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(program.exit_code(30'000), 101u);
        std::string said;
        for (int i = 0; i < r.exits; ++i) said += "the web view's process failed (kind " + std::to_string(r.kind) + ")\n";
        EXPECT_EQ(read_file(installed.folder() / "out.txt"), said + report + "\n");
        EXPECT_EQ(installed.runtime().lines_starting("process-failed ").size(), static_cast<std::size_t>(r.exits))
            << installed.runtime().log();
        EXPECT_TRUE(installed.runtime().refusals().empty()) << installed.runtime().log();
    }
}

// qmvacc.exe over a runtime that holds each controller's completion until a
// test's command (a web view slow to come: the runtime's first start after
// an update, a busy machine): the program is up, its window made and
// hidden, its web view on its way.
class QmvaccSlowWebView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installed_.ready());
        runtime().set_mode("controller-waits");
        program_.emplace(installed_.program(), std::vector<std::string>{"qmvacc"}, installed_.folder(),
                         installed_.folder() / "out.txt");
        ASSERT_TRUE(program_->started());
        ASSERT_TRUE(runtime().wait_for_line("controller-waiting")) << runtime().log();
        window_ = window_of(program_->id(), L"PelorinWindow");
        ASSERT_NE(window_, nullptr);
    }
    const webview2::fake::fake_webview2_folder& runtime() const { return installed_.runtime(); }
    // The tray's "显示", handled when it returns.
    void show_from_the_tray() const { SendMessageW(window_of(program_->id(), L"PelorinTray"), WM_COMMAND, 1, 0); }

    const installation installed_{"qmvacc-slow"};
    std::optional<started_program> program_;
    HWND window_ = nullptr;
};

// A second start's hand-over and the tray's "显示" meanwhile leave the window
// hidden, and it shows once the web view is made, never empty.
TEST_F(QmvaccSlowWebView, TheWindowShowsOnlyOnceItsWebViewIsMade) {
    {
        // It ends once the running instance has handled its start.
        started_program second(installed_.program(), {"qmvacc"}, installed_.folder(), installed_.folder() / "second.txt");
        ASSERT_EQ(second.exit_code(30'000), 0u);
    }
    EXPECT_FALSE(IsWindowVisible(window_)) << "shown by the hand-over";
    show_from_the_tray();
    EXPECT_FALSE(IsWindowVisible(window_)) << "shown by the tray";

    runtime().command("complete-controller");
    EXPECT_TRUE(runtime().wait_for_line("document " + std::string(own_page) + " scripts=1")) << runtime().log();
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window_) != FALSE; }));
    EXPECT_EQ(program_->exit_code(0), std::nullopt);
    EXPECT_TRUE(runtime().refusals().empty()) << runtime().log();
}

// Asked for while the web view is on its way, a window whose web view then
// cannot be made is never shown: the program reports and ends.
TEST_F(QmvaccSlowWebView, AShowAskedForBeforeTheStartFailsShowsNothing) {
    show_from_the_tray();

    // Each controller fails as it is asked for (the program may ask again
    // from a new environment), until the program reports.
    std::size_t failed = 0;
    HWND box = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (const std::size_t held = runtime().lines_starting("controller-waiting").size(); failed < held; ++failed) {
            runtime().command("complete-controller 0x80004005");
        }
        box = window_of(program_->id(), L"#32770");
        return box != nullptr && !message_box_text(box).empty();
    })) << runtime().log();
    EXPECT_TRUE(message_box_text(box).starts_with("error while running the application: cannot make the web view: "))
        << message_box_text(box);
    EXPECT_FALSE(IsWindowVisible(window_));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program_->exit_code(30'000), 101u);
    EXPECT_TRUE(runtime().refusals().empty()) << runtime().log();
}

}  // namespace
}  // namespace qmvacc::win32
