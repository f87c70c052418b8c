// The host in this process, over the stand-in runtime, with a router that
// the test answers by hand: each answer goes to the page under its own
// call's address whatever the order, from any thread and whatever the web
// view loaded since the call, and nowhere once the host is gone; a retry of
// the web view whose new environment fails too; and the bounds of its
// recovery, on a clock of the test's own. The test's thread is the window's:
// it runs the message loop while it waits for the runtime's log.
#include "shell/win32/webview2/webview_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shell/win32/win32_window_layer.h"
#include "system/windows/com_apartment.h"
#include "system/windows/hresult_text.h"
#include "testing/fake_webview2/fake_webview2_files.h"

namespace qmvacc::webview2 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view own_page = "http://pelorin.localhost/index.html";

const fake::fake_webview2_folder& runtime() { return fake::in_process_folder(); }

// Runs the thread's message loop until `done`, for up to 30 s. `done` is
// asked after each message, so a test can act between two of the runtime's
// steps: the moment it is true, nothing posted since has run yet.
bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }
    return true;
}

// The clock the tests' hosts measure their bounds with: it moves only when
// the test moves it.
struct test_clock {
    recovery_bounds::clock::time_point now{};
    void advance(recovery_bounds::clock::duration by) { now += by; }
};

// What the tests' hosts are made with: the embedded page, calls into
// `calls`, failures into `failures`, the program's bounds on `clock` (but
// for a short wait for an instance that closes).
host_settings test_settings(const web_asset_table& assets, std::vector<page_call>& calls,
                            std::vector<std::string>& failures, const test_clock& clock) {
    host_settings settings;
    settings.recovery.now = [&clock] { return clock.now; };
    settings.recovery.busy_wait = std::chrono::milliseconds(10);
    settings.loader_folder = runtime().path();
    settings.user_data_folder = runtime().path() / "data";
    settings.assets = &assets;
    settings.content_security_policy = "default-src 'self'";
    settings.window_label = "main";
    settings.route = [&calls](page_call call) { calls.push_back(std::move(call)); };
    settings.fail = [&failures](std::string text) { failures.push_back(std::move(text)); };
    return settings;
}

class WebViewHost : public ::testing::Test {
protected:
    // The apartment the program's window thread is in; left after the window is gone.
    sys::com_apartment com_{sys::apartment::single_threaded};

    void SetUp() override {
        ASSERT_TRUE(com_.entered());
        ASSERT_TRUE(fs::exists(runtime().loader()));
        runtime().set_mode("");  // whatever another test of this program set
        from_ = runtime().log_lines().size();
        ASSERT_EQ(app_->create_window(win32::window_settings{}), std::nullopt);
        app_->window()->show();
        ASSERT_EQ(app_->window()->show_page(test_settings(assets_, calls_, failures_, clock_)), std::nullopt);
        ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1")) << runtime().log();
    }
    void TearDown() override {
        EXPECT_TRUE(failures_.empty()) << failures_.front();
        EXPECT_TRUE(runtime().refusals(from_).empty()) << runtime().log();
    }

    bool wait_for_line(const std::string& line, std::size_t from) {
        return pump_until([&] { return !runtime().lines_starting(line, from).empty(); });
    }
    bool wait_for_line(const std::string& line) { return wait_for_line(line, from_); }
    std::size_t lines_so_far() const { return runtime().log_lines().size(); }
    // The failures reported so far, taken: none is left for TearDown.
    std::vector<std::string> take_failures() { return std::exchange(failures_, {}); }
    void send(std::string_view json_text) {
        runtime().command("message " + std::string(own_page) + " " + std::string(json_text));
    }
    bool wait_for_calls(std::size_t count) {
        return pump_until([&] { return calls_.size() >= count; });
    }
    std::vector<std::string> posted() const { return runtime().lines_starting("posted ", from_); }

    web_asset_table assets_ = embedded_web_assets();
    test_clock clock_;
    std::unique_ptr<win32::win32_app> app_ = std::make_unique<win32::win32_app>();
    std::vector<page_call> calls_;
    std::vector<std::string> failures_;
    std::size_t from_ = 0;
};

TEST_F(WebViewHost, EachAnswerSettlesItsOwnCallInWhateverOrderAndFromAnyThread) {
    send(R"({"id":1,"tag":"d1","cmd":"store.get","args":{"key":"k"}})");
    send(R"({"id":2,"tag":"d1","cmd":"get_exe_path"})");
    ASSERT_TRUE(wait_for_calls(2));
    EXPECT_EQ(calls_[0].command, "store.get");
    EXPECT_EQ(std::get<json>(calls_[0].args), (json{{"key", "k"}}));
    EXPECT_EQ(calls_[0].window_label, "main");
    EXPECT_EQ(calls_[0].origin, call_origin::own_content);
    EXPECT_EQ(std::get<json>(calls_[1].args), json::object());

    calls_[1].answer.answer(answer_kind::error, R"("second")");
    std::thread([&] { calls_[0].answer.answer(answer_kind::result, R"(["first"])"); }).join();
    ASSERT_TRUE(pump_until([&] { return posted().size() == 2; })) << runtime().log();
    EXPECT_EQ(posted(), (std::vector<std::string>{R"(posted {"id":2,"tag":"d1","ok":false,"value":"second"})",
                                                  R"(posted {"id":1,"tag":"d1","ok":true,"value":["first"]})"}));
}

// Whatever the web view did between a call and its answer, the answer goes
// out under the call's address: which document it is for, the page knows (a
// call may be sent after a new document's navigation began), and a
// navigation that starts may never bring a document at all.
TEST_F(WebViewHost, AnAnswerCarriesItsCallsAddressWhateverTheWebViewLoadedSince) {
    struct row {
        std::string navigation;
        std::string line;        // logged once the navigation is over
        std::string later_call;  // from the document shown after it
    };
    const row rows[] = {
        {"navigate-stopped " + std::string(own_page), "navigation-stopped " + std::string(own_page),
         R"({"id":2,"tag":"d1","cmd":"fast"})"},
        {"navigate https://example.com/", "navigation-cancelled https://example.com/",
         R"({"id":2,"tag":"d1","cmd":"fast"})"},
        // The new document numbers its calls anew.
        {"reload", "document " + std::string(own_page), R"({"id":1,"tag":"d2","cmd":"fast"})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.navigation);
        const std::size_t first = calls_.size();
        const std::size_t from = runtime().log_lines().size();
        send(R"({"id":1,"tag":"d1","cmd":"slow"})");
        ASSERT_TRUE(wait_for_calls(first + 1));
        runtime().command(r.navigation);
        ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting(r.line, from).empty(); })) << runtime().log();
        send(r.later_call);
        ASSERT_TRUE(wait_for_calls(first + 2));
        calls_[first + 1].answer.answer(answer_kind::result, R"("later")");
        calls_[first].answer.answer(answer_kind::result, R"("earlier")");
        const auto answers = [&] { return runtime().lines_starting("posted ", from); };
        ASSERT_TRUE(pump_until([&] { return answers().size() == 2; })) << runtime().log();
        const json later = json::parse(r.later_call);
        EXPECT_EQ(answers(), (std::vector<std::string>{
                                 "posted {\"id\":" + later["id"].dump() + ",\"tag\":" + later["tag"].dump() +
                                     R"(,"ok":true,"value":"later"})",
                                 R"(posted {"id":1,"tag":"d1","ok":true,"value":"earlier"})"}));
    }
}

TEST_F(WebViewHost, EventsFromAnyThreadArePostedToThePage) {
    std::thread([&] { app_->deliver_event("main", "d1", 7, "single-instance", R"({"args":[],"cwd":""})"); }).join();
    app_->deliver_event("other", "d1", 7, "ignored", "null");
    ASSERT_TRUE(pump_until([&] { return !posted().empty(); }));
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            R"(posted {"event":"single-instance","tag":"d1","handler":7,"payload":{"args":[],"cwd":""}})"}));
}

TEST_F(WebViewHost, ScriptsGoToThePageAndAnswersAfterTheHostIsGoneGoNowhere) {
    EXPECT_TRUE(app_->window()->eval_script("window.onExit()"));
    EXPECT_TRUE(wait_for_line("execute-script window.onExit()"));

    send(R"({"id":1,"tag":"d1","cmd":"late"})");
    ASSERT_TRUE(wait_for_calls(1));
    app_.reset();
    std::thread([&] { calls_[0].answer.answer(answer_kind::result, "1"); }).join();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_TRUE(posted().empty());
    EXPECT_FALSE(runtime().lines_starting("controller-closed", from_).empty()) << "the window's end closes its web view";
}

// Under Wine a window's own scale never changes (one DPI for every monitor),
// so its frame stays as it was drawn: the inner size shows in the outer
// size, which is the inner one with the frame the system gives a window at
// the new scale.
TEST_F(WebViewHost, OnANewScaleTheWindowKeepsItsLogicalSizeAndTheWebViewFillsItsClientArea) {
    const HWND window = app_->window()->native();
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    struct row {
        UINT dpi;
        LONG width, height;  // the inner size in physical pixels
    };
    for (const row& r : {row{144, 660, 1020}, row{120, 550, 850}, row{96, 440, 680}}) {
        SCOPED_TRACE(r.dpi);
        const std::size_t from = runtime().log_lines().size();
        // Of the system's suggestion, a window of fixed size takes the place.
        RECT suggested{10, 20, 30, 40};
        SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(r.dpi, r.dpi), reinterpret_cast<LPARAM>(&suggested));
        RECT framed{0, 0, r.width, r.height};
        AdjustWindowRectExForDpi(&framed, style, FALSE, 0, r.dpi);
        RECT outer{}, client{};
        GetWindowRect(window, &outer);
        GetClientRect(window, &client);
        EXPECT_EQ(outer.left, 10);
        EXPECT_EQ(outer.top, 20);
        EXPECT_EQ(outer.right - outer.left, framed.right - framed.left);
        EXPECT_EQ(outer.bottom - outer.top, framed.bottom - framed.top);
        EXPECT_EQ(runtime().lines_starting("bounds ", from),
                  std::vector<std::string>{"bounds 0 0 " + std::to_string(client.right) + " " +
                                           std::to_string(client.bottom)})
            << runtime().log();
    }
}

// A controller that fails is asked for once more from a new environment;
// when that environment fails too, its failure is reported, once, and the
// page never began (the program shows no window then).
TEST(WebViewHostRetry, AFailedEnvironmentForTheRetryIsReportedAndThePageNeverBegins) {
    const sys::com_apartment com(sys::apartment::single_threaded);
    ASSERT_TRUE(com.entered());
    ASSERT_TRUE(fs::exists(runtime().loader()));
    const std::size_t from = runtime().log_lines().size();
    runtime().set_mode("controller-fails");
    const web_asset_table assets = embedded_web_assets();
    std::vector<page_call> calls;
    std::vector<std::string> failures;
    bool began = false;
    const test_clock clock;
    host_settings settings = test_settings(assets, calls, failures, clock);
    settings.began = [&began] { began = true; };
    win32::win32_app app;  // goes first: its host holds the settings' references
    ASSERT_EQ(app.create_window(win32::window_settings{}), std::nullopt);
    ASSERT_EQ(app.window()->show_page(std::move(settings)), std::nullopt);
    // The first environment's controller is asked for and will fail; the
    // retry's environment, asked for after that, fails.
    ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting("controller ", from).empty(); })) << runtime().log();
    runtime().set_mode("environment-fails");
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); })) << runtime().log();
    runtime().set_mode("");
    EXPECT_EQ(failures, std::vector<std::string>{"the WebView2 runtime cannot start: " +
                                                 sys::hresult_text(E_FAIL)});
    EXPECT_FALSE(began);
    runtime().command("mark retried");
    ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting("mark retried", from).empty(); }));
    EXPECT_EQ(runtime().lines_starting("environment ", from).size(), 2u) << runtime().log();
    EXPECT_EQ(runtime().lines_starting("controller ", from).size(), 1u) << runtime().log();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(runtime().refusals(from).empty()) << runtime().log();
}

const std::string page_process_exits = "the web view's page process exited 3 times within 60 s";
const std::string browser_process_exits =
    "the web view's browser process exited again within 60 s of the web view being made anew";

// The page's process may exit twice within a minute, each time loaded
// again; the third exit within that minute is reported, the web view
// dropped. Exits that a minute has passed since no longer count.
TEST_F(WebViewHost, APageProcessThatExitsAThirdTimeWithinAMinuteIsReported) {
    const std::string document = "document " + std::string(own_page) + " scripts=1";
    const auto exit_and_reload = [&] {
        const std::size_t from = lines_so_far();
        runtime().command("process-failed 1");
        return wait_for_line(document, from);
    };
    ASSERT_TRUE(exit_and_reload()) << runtime().log();
    clock_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(exit_and_reload()) << runtime().log();
    clock_.advance(std::chrono::seconds(30));  // the first is a minute old
    ASSERT_TRUE(exit_and_reload()) << runtime().log();
    EXPECT_TRUE(failures_.empty());

    const std::size_t from = lines_so_far();
    runtime().command("process-failed 1");
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); })) << runtime().log();
    EXPECT_EQ(take_failures(), std::vector<std::string>{page_process_exits});
    EXPECT_FALSE(runtime().lines_starting("controller-closed", from).empty()) << runtime().log();
    EXPECT_TRUE(runtime().lines_starting("reload", from).empty()) << runtime().log();
}

// A browser process that exits has its web view made anew; one that exits
// within a minute of that is reported, one that exits later made anew again.
TEST_F(WebViewHost, ABrowserProcessThatExitsWithinAMinuteOfItsRemakeIsReported) {
    const auto exit_and_remake = [&] {
        const std::size_t from = lines_so_far();
        runtime().command("process-failed 0");
        return wait_for_line("controller-closed", from) &&
               wait_for_line("document " + std::string(own_page) + " scripts=1", from);
    };
    ASSERT_TRUE(exit_and_remake()) << runtime().log();
    clock_.advance(std::chrono::seconds(60));
    ASSERT_TRUE(exit_and_remake()) << runtime().log();
    EXPECT_TRUE(failures_.empty());

    clock_.advance(std::chrono::seconds(59));
    const std::size_t from = lines_so_far();
    runtime().command("process-failed 0");
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); })) << runtime().log();
    EXPECT_EQ(take_failures(), std::vector<std::string>{browser_process_exits});
    runtime().command("mark reported");
    ASSERT_TRUE(wait_for_line("mark reported", from));
    EXPECT_TRUE(runtime().lines_starting("environment ", from).empty()) << runtime().log();
}

// An episode of a page that does not respond ends when no report came for
// twice the runtime's interval (5 s): two reports that far apart are each
// the first of their episode, waited out; the second of an episode acts.
// What was done for an episode is remembered for a minute: a page hung
// again soon after is made anew; one hung again after a minute's quiet is
// loaded again.
TEST_F(WebViewHost, UnresponsiveReportsFarApartAreEachWaitedOut) {
    const auto reloads = [&](std::size_t from) { return runtime().lines_starting("reload", from).size(); };
    std::size_t from = lines_so_far();
    for (int report = 0; report < 3; ++report) {
        runtime().command("process-failed 2");
        runtime().command("mark report " + std::to_string(report));
        ASSERT_TRUE(wait_for_line("mark report " + std::to_string(report), from));
        clock_.advance(std::chrono::milliseconds(10'001));
    }
    EXPECT_EQ(reloads(from), 0u) << runtime().log();

    // Within 10 s of the last, the second report of an episode reloads.
    clock_.advance(std::chrono::milliseconds(-2));
    runtime().command("process-failed 2");
    ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
    EXPECT_EQ(reloads(from), 1u) << runtime().log();

    // Hung again 10 s after it responded: waited out, then made anew.
    clock_.advance(std::chrono::milliseconds(10'001));
    from = lines_so_far();
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(wait_for_line("controller-closed", from)) << runtime().log();
    ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
    EXPECT_EQ(reloads(from), 0u) << runtime().log();

    // Hung again after a minute without a report: loaded again, not made anew.
    clock_.advance(std::chrono::milliseconds(60'001));
    from = lines_so_far();
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
    EXPECT_EQ(reloads(from), 1u) << runtime().log();
    EXPECT_TRUE(runtime().lines_starting("controller-closed", from).empty()) << runtime().log();
    EXPECT_TRUE(failures_.empty());
}

// A page that hangs at every load, its episodes more than twice the
// interval apart (the runtime reports a hang only as the user meets it):
// the ladder goes on across them, and the third is reported, not made anew
// once more.
TEST_F(WebViewHost, APageThatHangsAtEveryLoadIsReportedHoweverFarApartItsEpisodes) {
    for (int episode = 0; episode < 2; ++episode) {
        const std::size_t from = lines_so_far();
        runtime().command("process-failed 2 2");
        ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
        clock_.advance(std::chrono::seconds(30));
    }
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); })) << runtime().log();
    EXPECT_EQ(take_failures(),
              std::vector<std::string>{"the web view's page does not respond, even in a web view made anew"});
}

// A reload the hung page never lets complete does not stop the ladder: two
// more reports (here all four come before the reload runs) make the web
// view anew, as they would after a reload that completed.
TEST_F(WebViewHost, AReloadThatNeverCompletesIsFollowedByANewWebView) {
    const std::size_t from = lines_so_far();
    runtime().command("process-failed 2 4");
    ASSERT_TRUE(wait_for_line("controller-closed", from)) << runtime().log();
    ASSERT_TRUE(wait_for_line("document " + std::string(own_page) + " scripts=1", from)) << runtime().log();
    EXPECT_EQ(runtime().lines_starting("environment ", from).size(), 1u) << runtime().log();
    EXPECT_TRUE(failures_.empty());
}

// A page still hung once its reload completed has its web view made anew;
// still hung in that one, it is reported.
TEST_F(WebViewHost, APageHungThroughItsReloadIsMadeAnewThenReported) {
    const std::string document = "document " + std::string(own_page) + " scripts=1";
    std::size_t from = lines_so_far();
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(wait_for_line(document, from)) << runtime().log();
    EXPECT_EQ(runtime().lines_starting("reload", from).size(), 1u) << runtime().log();

    from = lines_so_far();
    runtime().command("process-failed 2 2");
    ASSERT_TRUE(wait_for_line("controller-closed", from)) << runtime().log();
    ASSERT_TRUE(wait_for_line(document, from)) << runtime().log();
    EXPECT_TRUE(runtime().lines_starting("reload", from).empty()) << runtime().log();
    EXPECT_TRUE(failures_.empty());

    from = lines_so_far();
    runtime().command("process-failed 2 3");
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); })) << runtime().log();
    EXPECT_EQ(take_failures(),
              std::vector<std::string>{"the web view's page does not respond, even in a web view made anew"});
    EXPECT_TRUE(wait_for_line("controller-closed", from)) << runtime().log();
}

// A host over the stand-in in the mode `mode`, with the page's failures in
// `failures`; none of its calls are answered.
class host_in_mode {
public:
    explicit host_in_mode(std::string_view mode) {
        runtime().set_mode(mode);
        host_settings settings = test_settings(assets_, calls_, failures, clock);
        settings.began = [this] { began = true; };
        made_ = app_.create_window(win32::window_settings{}) == std::nullopt &&
                app_.window()->show_page(std::move(settings)) == std::nullopt;
    }
    ~host_in_mode() { runtime().set_mode(""); }
    host_in_mode(const host_in_mode&) = delete;
    host_in_mode& operator=(const host_in_mode&) = delete;
    bool made() const { return made_; }

    std::vector<std::string> failures;
    test_clock clock;
    bool began = false;

private:
    const web_asset_table assets_ = embedded_web_assets();
    std::vector<page_call> calls_;
    // Goes first: its host holds the references above.
    win32::win32_app app_;
    bool made_ = false;
};

// A quick restart: ERROR_INVALID_STATE and ERROR_BUSY, from the loader's
// function, the environment's completion or the controller's, are tried
// again from a new environment 6 times before they are reported.
TEST(WebViewHostQuickRestart, AnInstanceThatClosesIsWaitedOutWithinItsBound) {
    const sys::com_apartment com(sys::apartment::single_threaded);
    ASSERT_TRUE(com.entered());
    const std::string document = "document " + std::string(own_page) + " scripts=1";
    struct row {
        std::string step, code;
        std::string report;
    };
    const row rows[] = {
        {"call", "busy", "the WebView2 runtime cannot start: " + sys::hresult_text(HRESULT_FROM_WIN32(ERROR_BUSY))},
        {"environment", "invalid-state",
         "the WebView2 runtime cannot start: " + sys::hresult_text(HRESULT_FROM_WIN32(ERROR_INVALID_STATE))},
        {"controller", "busy",
         "cannot make the web view: the WebView2 runtime cannot start: " +
             sys::hresult_text(HRESULT_FROM_WIN32(ERROR_BUSY))},
    };
    for (const row& r : rows) {
        for (const int attempts : {6, 7}) {
            SCOPED_TRACE(r.step + " " + std::to_string(attempts));
            const std::size_t from = runtime().log_lines().size();
            host_in_mode host("busy " + r.step + " " + std::to_string(attempts) + " " + r.code);
            ASSERT_TRUE(host.made());
            if (attempts == 6) {
                ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting(document, from).empty(); }))
                    << runtime().log();
                EXPECT_TRUE(host.began);
            } else {
                ASSERT_TRUE(pump_until([&] { return !host.failures.empty(); })) << runtime().log();
                EXPECT_EQ(host.failures, std::vector<std::string>{r.report});
                EXPECT_FALSE(host.began);
            }
            EXPECT_EQ(runtime().lines_starting("environment ", from).size(), 7u) << runtime().log();
            EXPECT_TRUE(runtime().refusals(from).empty()) << runtime().log();
        }
    }
}

// A controller that fails is retried once in each making of the web view: one
// made anew for a browser process that exited has its retry, though the
// start spent its own.
TEST(WebViewHostRetry, AWebViewMadeAnewHasARetryOfItsOwn) {
    const sys::com_apartment com(sys::apartment::single_threaded);
    ASSERT_TRUE(com.entered());
    const std::string document = "document " + std::string(own_page) + " scripts=1";
    const std::size_t from = runtime().log_lines().size();
    host_in_mode host("controller-fails-once");
    ASSERT_TRUE(host.made());
    ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting(document, from).empty(); })) << runtime().log();

    const std::size_t remade_from = runtime().log_lines().size();
    runtime().set_mode("controller-fails-once");
    runtime().command("process-failed 0");
    ASSERT_TRUE(pump_until([&] {
        return !host.failures.empty() || !runtime().lines_starting(document, remade_from).empty();
    })) << runtime().log();
    EXPECT_TRUE(host.failures.empty()) << host.failures.front();
    EXPECT_EQ(runtime().lines_starting("environment ", remade_from).size(), 2u) << runtime().log();
    EXPECT_TRUE(runtime().refusals(from).empty()) << runtime().log();
}

// The bridge script's completion belongs to the web view that asked for it:
// one that comes after that web view's browser process failed, while it is
// made anew, is ignored, and the new web view loads its page.
TEST(WebViewHostLateCompletion, AScriptCompletionForADroppedWebViewIsIgnored) {
    const sys::com_apartment com(sys::apartment::single_threaded);
    ASSERT_TRUE(com.entered());
    const std::size_t from = runtime().log_lines().size();
    host_in_mode host("late-script-completion");
    ASSERT_TRUE(host.made());
    ASSERT_TRUE(pump_until([&] { return !runtime().lines_starting("script-added ", from).empty(); }))
        << runtime().log();
    runtime().command("process-failed 0");
    ASSERT_TRUE(pump_until([&] {
        return !host.failures.empty() ||
               !runtime().lines_starting("document " + std::string(own_page) + " scripts=1", from).empty();
    })) << runtime().log();
    ASSERT_TRUE(host.failures.empty()) << host.failures.front();
    EXPECT_FALSE(runtime().lines_starting("script-completion-after-failure", from).empty()) << runtime().log();
    EXPECT_EQ(runtime().lines_starting("navigate ", from).size(), 1u) << runtime().log();
    EXPECT_TRUE(runtime().refusals(from).empty()) << runtime().log();
}

TEST(WebViewHostBeforeItsPage, HandsNoScriptOver) {
    win32::win32_app app;
    ASSERT_EQ(app.create_window(win32::window_settings{}), std::nullopt);
    EXPECT_FALSE(app.window()->eval_script("window.onExit()"));
}

}  // namespace
}  // namespace qmvacc::webview2
