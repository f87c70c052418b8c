// The stand-in WebView2 runtime itself, under a tiny host of the test's own:
// it loads from a folder, completes only from the message loop, places its
// window in the host's, and loads a page through the host's filter and
// answer. The shell's host is tested against it elsewhere.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/win32/object_window.h"
#include "shell/win32/webview2/com_handler.h"
#include "shell/win32/webview2/webview2_interfaces.h"
#include "system/windows/com_apartment.h"
#include "system/windows/wide_text.h"
#include "testing/fake_webview2/fake_webview2_files.h"

namespace qmvacc::webview2::fake {
namespace {

namespace fs = std::filesystem;

// A host's handler, made as the shell makes its own, that counts its calls.
template <class Interface>
struct test_handler {
    ComPtr<Interface> object;
    std::shared_ptr<int> calls;
    Interface* get() const { return object.Get(); }
};
// Wraps `body` in a COM handler that counts first and then runs it, and that answers S_OK whatever
// the body does. The count goes up before the body runs, so a body that pumps messages or closes
// the web view is already counted. `body` is captured by value in a lambda that is not mutable, so
// its call operator must be const; state that changes is captured by reference, as the tests do.
template <class Interface, class Body>
test_handler<Interface> handler(Body body) {
    auto calls = std::make_shared<int>(0);
    return {make_handler<Interface>([calls, body](auto... args) {
                ++*calls;
                body(args...);
                return S_OK;
            }),
            calls};
}
using environment_created = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using controller_created = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;

// Reads an object's reference count as the return value of Release, after an AddRef that keeps the
// object alive meanwhile. An object held only by the caller's ComPtr gives 1: 1 goes to 2, and
// Release returns 1. The caller must hold a reference, and the number means something only while
// no other thread is adding or releasing.
ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// A string the stand-in handed out, taken over and freed.
std::wstring take(LPWSTR text) {
    // A null becomes the text "(null)", so a getter that handed out nothing shows up in a
    // comparison rather than crashing it. The copy is made before the free, and CoTaskMemFree
    // takes a null without complaint, so both cases share the path.
    std::wstring copy = text != nullptr ? text : L"(null)";
    CoTaskMemFree(text);
    return copy;
}

constexpr wchar_t parent_class[] = L"FakeWebView2TestParent";

class FakeWebView2 : public ::testing::Test {
protected:
    // Runs once, before the first test. Each early return leaves `create_` null, as does an export
    // that is not found, and the assertion at the start of SetUp then fails every test with the
    // folder's path in its message.
    static void SetUpTestSuite() {
        files_.emplace(in_process_folder());
        if (!fs::exists(files_->loader())) return;
        // Never freed: the stand-in keeps windows whose procedures it holds.
        HMODULE loader = LoadLibraryW(files_->loader().c_str());
        if (loader == nullptr) return;
        // The cast goes through `void*` because GetProcAddress returns a FARPROC, whose signature
        // is not the export's; a direct cast between unlike function types draws a warning from
        // some compilers.
        create_ = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptions_function>(
            reinterpret_cast<void*>(GetProcAddress(loader, create_environment_export)));
        // The parents need no behaviour of their own, so the default procedure serves.
        // Registration is once per process, which is why it belongs here and not in SetUp.
        win32::register_window_class(parent_class, DefWindowProcW);
    }

    void SetUp() override {
        ASSERT_NE(create_, nullptr) << "the stand-in did not load from " << files_->path();
        ASSERT_TRUE(com_.entered());
        // Clears a mode an earlier test left in the file, such as "controller-fails", which would
        // otherwise reach this test's first environment.
        files_->set_mode("");
        from_ = files_->log_lines().size();
        // WS_VISIBLE matters here: IsWindowVisible answers true for a child only if its ancestors
        // are visible too, so with a hidden parent the tests could not tell a shown web view from
        // a hidden one.
        parent_ = CreateWindowExW(0, parent_class, L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(parent_, nullptr);
    }
    // The parent is destroyed after the test's own ComPtrs have gone out of scope and before
    // `com_` leaves the apartment, since members outlive TearDown.
    void TearDown() override { DestroyWindow(parent_); }

    // Runs the message loop until `done`, for up to 30 s.
    static bool pump_until(const std::function<bool()>& done) {
        // Uses the steady clock, so a change of the system time neither shortens nor stretches the
        // wait. The deadline is checked between rounds of messages, so a handler that blocks can
        // hold the loop beyond it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Wakes for a message or after 20 ms, whichever is first. The time limit is needed
            // because some conditions change with no message to this thread, such as a flag set by
            // another thread or a line in the log file.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG message;
            // Empties the queue before `done` is asked again, so more than one completion may have
            // run by the time the loop ends. That is why callers wait for a count greater than 0
            // and check an exact count separately.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        return true;
    }
    // The log since this test began.
    std::vector<std::string> log() const {
        const std::vector<std::string> all = files_->log_lines();
        // The `min` keeps the start within the vector if the log is now shorter than `from_`: with
        // `from_` at 5 and two lines in the log, the result is empty instead of a range that
        // starts past its end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end()};
    }
    // Compares whole lines, so "mark first" is not found in "mark first again". It looks at all
    // lines since `from_`, so a mark used twice in one test is satisfied by its first occurrence;
    // tests that loop put the row's name into the mark.
    bool logged(const std::string& line) const { return std::ranges::count(log(), line) > 0; }
    bool pump_until_logged(const std::string& line) const {
        return pump_until([&] { return logged(line); });
    }

    // Asks the loader for an environment with the default browser folder and options, and pumps
    // until its completion has run. If the creation fails, the expectation records it and the
    // result is null, so callers assert on the pointer before using it.
    ComPtr<ICoreWebView2Environment> environment() {
        ComPtr<ICoreWebView2Environment> made;
        const auto created = handler<environment_created>([&](HRESULT result, ICoreWebView2Environment* env) {
            EXPECT_EQ(result, S_OK);
            // The pointer passed to a completion is only lent for the length of the call; the
            // ComPtr takes the reference that keeps the environment alive after it.
            made = ComPtr<ICoreWebView2Environment>(env);
        });
        EXPECT_EQ(create_(nullptr, user_data().c_str(), nullptr, created.get()), S_OK);
        // Checked before any message is pumped, so a completion made from within the call itself
        // would already show as 1 here.
        EXPECT_EQ(*created.calls, 0) << "completed inside the call";
        EXPECT_TRUE(pump_until([&] { return *created.calls > 0; }));
        return made;
    }
    // A controller in the parent asked of `env`, and what its completion said.
    struct controller_outcome {
        // A value no test expects from a completion, so an outcome that was never filled in cannot
        // pass for success or for one of the expected failures.
        HRESULT result = E_UNEXPECTED;
        ComPtr<ICoreWebView2Controller> made;
    };
    // Unlike `controller`, it takes no view on the result, so tests of failing creations use it
    // too. The request itself must be accepted with S_OK even then; the failure arrives in the
    // completion.
    controller_outcome ask_controller(ICoreWebView2Environment* env) {
        controller_outcome got;
        const auto created = handler<controller_created>([&](HRESULT result, ICoreWebView2Controller* c) {
            got.result = result;
            got.made = ComPtr<ICoreWebView2Controller>(c);
        });
        EXPECT_EQ(env->CreateCoreWebView2Controller(parent_, created.get()), S_OK);
        EXPECT_EQ(*created.calls, 0) << "completed inside the call";
        EXPECT_TRUE(pump_until([&] { return *created.calls > 0; }));
        return got;
    }
    // For tests that need a working controller: a failed completion is recorded as a test failure,
    // and the null pointer is handed on to the caller.
    ComPtr<ICoreWebView2Controller> controller(ICoreWebView2Environment* env) {
        controller_outcome got = ask_controller(env);
        EXPECT_EQ(got.result, S_OK);
        return got.made;
    }
    // An environment, a controller in the parent and the controller's web view.
    struct made_web_view {
        // The order of the three members is what the tests' `auto [env, controller, view]` relies
        // on; a member added or moved here changes what those names mean.
        ComPtr<ICoreWebView2Environment> environment;
        ComPtr<ICoreWebView2Controller> controller;
        ComPtr<ICoreWebView2> view;
    };
    // Stops at the first step that yields nothing and leaves the rest null. A test therefore needs
    // to assert only on `view`: it is set only if the environment and the controller were made as
    // well.
    made_web_view web_view() {
        made_web_view made;
        made.environment = environment();
        if (made.environment) made.controller = controller(made.environment.Get());
        if (made.controller) {
            EXPECT_EQ(made.controller->get_CoreWebView2(&made.view), S_OK);
        }
        return made;
    }
    // Finds a direct child of the parent by its class, shown or hidden, and returns the first one.
    // With two web views open in the same parent it cannot tell them apart, so tests that make
    // several close each before the next.
    HWND child() const { return FindWindowExW(parent_, nullptr, L"FakeWebView2Child", nullptr); }
    static fs::path user_data() { return files_->path() / L"user data \u00e9" / L"inner"; }
    // The refusal lines for `where` since this test began.
    std::vector<std::string> refusals(std::string_view where) const {
        // The colon ends the name, so a call is not mistaken for one whose name merely starts the
        // same way. For "ICoreWebView2::Navigate" the line must begin "refused
        // ICoreWebView2::Navigate:".
        return files_->lines_starting(std::string(refusal_prefix) + std::string(where) + ":", from_);
    }

    // Static, as the DLL is loaded once and stays loaded for the process; the optional is filled
    // in SetUpTestSuite because finding the folder is work for run time.
    static inline std::optional<fake_webview2_folder> files_;
    static inline CreateCoreWebView2EnvironmentWithOptions_function create_ = nullptr;
    // A host's thread, as the runtime wants it.
    sys::com_apartment com_{sys::apartment::single_threaded};
    // An index into the whole log file, not into what `log()` returns. Tests move it forward to
    // start counting afresh, for example after each row of a table.
    std::size_t from_ = 0;
    HWND parent_ = nullptr;
};

// Follows one controller from creation to Close and compares three views of it: what the calls
// return, what the window in the parent does and what the log says. The handler's reference count
// at the end shows that nothing of the host's is still held.
TEST_F(FakeWebView2, CompletionsComeFromTheMessageLoopAndTheWindowFollowsTheController) {
    const ComPtr<ICoreWebView2Environment> env = environment();
    ASSERT_TRUE(env);
    // The log writes a null argument as a word, "(null)" or "null", and the path in UTF-8, so the
    // expected line is built with the same conversion from the wide path.
    EXPECT_TRUE(logged("environment browser-folder=(null) user-data=" +
                       sys::from_wide(user_data().native(), sys::unpaired_surrogates::replace) + " options=null"));
    EXPECT_TRUE(fs::is_directory(user_data())) << "the runtime makes its user data folder";
    const ComPtr<ICoreWebView2Controller> controller = this->controller(env.Get());
    ASSERT_TRUE(controller);
    EXPECT_TRUE(logged("controller parent-class=FakeWebView2TestParent"));
    ASSERT_NE(child(), nullptr);
    EXPECT_TRUE(IsWindowVisible(child()));

    // A RECT holds edges, not sizes: this one is a window 100 wide and 200 high with its corner at
    // (10, 20) in the parent's client area.
    EXPECT_EQ(controller->put_Bounds(RECT{10, 20, 110, 220}), S_OK);
    RECT placed{};
    GetWindowRect(child(), &placed);
    // GetWindowRect answers in screen coordinates. MapWindowPoints, with a null source window
    // meaning the screen, turns them into the parent's client coordinates; it treats the RECT as
    // two POINTs, hence the count of 2.
    MapWindowPoints(nullptr, parent_, reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(std::vector<LONG>({placed.left, placed.top, placed.right, placed.bottom}),
              std::vector<LONG>({10, 20, 110, 220}));
    EXPECT_EQ(controller->put_IsVisible(FALSE), S_OK);
    EXPECT_FALSE(IsWindowVisible(child()));

    ComPtr<ICoreWebView2> view;
    ASSERT_EQ(controller->get_CoreWebView2(&view), S_OK);
    std::wstring script_id;
    const auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([&](HRESULT result, LPCWSTR id) {
        EXPECT_EQ(result, S_OK);
        script_id = id;
    });
    ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(L"window.x = 1;\r\n", added.get()), S_OK);
    EXPECT_EQ(*added.calls, 0) << "completed inside the call";
    ASSERT_TRUE(pump_until([&] { return *added.calls > 0; }));
    // The addition is the latest event the test caused, so its line is the last one in the log
    // once the completion has run.
    const std::string added_line = log().back();
    ASSERT_TRUE(added_line.starts_with("script-added ")) << added_line;
    // "script-added " is 13 characters long, so the rest of the line is the script's number, which
    // names the file it was saved to. The comparison includes the trailing CR and LF, so the
    // script must have been saved without any change to its line ends.
    EXPECT_EQ(files_->script(std::stoi(added_line.substr(13))), "window.x = 1;\r\n");
    EXPECT_FALSE(script_id.empty());

    // A script's line breaks stay within its one log line.
    EXPECT_EQ(view->ExecuteScript(L"one\r\ntwo", nullptr), S_OK);
    // No pumping is needed before this check: the line is written within the ExecuteScript call.
    // The break appears as the four characters \r\n, spelled out with backslashes.
    EXPECT_TRUE(logged("execute-script one\\r\\ntwo"));

    EXPECT_EQ(controller->Close(), S_OK);
    // The window is gone as soon as Close returns, without a message having to be pumped first.
    EXPECT_EQ(child(), nullptr);
    EXPECT_EQ(references(added.get()), 1u);
    EXPECT_TRUE(files_->refusals(from_).empty()) << files_->log();
}

// How the thread that asks for an environment stands with COM.
enum class thread_com { none, multithreaded, none_while_another_thread_is_multithreaded };

// `call` on a thread of its own, with COM as `com` says.
HRESULT on_a_thread(thread_com com, const std::function<HRESULT()>& call) {
    // `holding` tells this thread that the other one has entered its apartment, and `release`
    // tells the other one to leave it. Both must outlive the holder thread, which the join at the
    // end ensures.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder;
    if (com == thread_com::none_while_another_thread_is_multithreaded) {
        // Keeps a multithreaded apartment alive in the process for as long as `call` runs. Without
        // the wait on `release` the thread could end first, taking the apartment with it, and the
        // case would be the same as having no COM at all.
        holder = std::thread([&] {
            const sys::com_apartment multithreaded(sys::apartment::multithreaded);
            holding.set_value();
            release.get_future().wait();
        });
        holding.get_future().wait();
    }
    HRESULT result = S_OK;
    // A new thread has not entered COM, so the `none` cases need no step of their own. The
    // temporary thread is joined in the same statement, after which `result` can be read without a
    // lock, and the apartment it entered ends with its lambda.
    std::thread([&] {
        std::optional<sys::com_apartment> apartment;
        if (com == thread_com::multithreaded) apartment.emplace(sys::apartment::multithreaded);
        result = call();
    }).join();
    if (holder.joinable()) {
        release.set_value();
        holder.join();
    }
    return result;
}

// One way of calling from the wrong kind of thread and the error expected for it. Both entry
// points, the loader's and the runtime's, are tested against the same rows.
struct apartment_row {
    const char* name;
    thread_com com;
    HRESULT refused;
};
const apartment_row apartment_rows[] = {
    {"no COM", thread_com::none, CO_E_NOTINITIALIZED},
    {"multithreaded", thread_com::multithreaded, RPC_E_CHANGED_MODE},
    // COM then reports this thread in the multithreaded apartment, implicitly.
    {"no COM beside a multithreaded thread", thread_com::none_while_another_thread_is_multithreaded,
     CO_E_NOTINITIALIZED},
};

// The loader wants the host's thread in a single-threaded apartment and
// refuses any other before it does anything: no folder made, no handler kept.
TEST_F(FakeWebView2, TheLoaderRefusesAThreadOutsideASingleThreadedApartment) {
    for (const apartment_row& r : apartment_rows) {
        SCOPED_TRACE(r.name);
        // A folder name for each row, from the enum's value ("refused 0", "refused 1", "refused
        // 2"), so that a folder made wrongly by one row is not blamed on the next.
        const fs::path folder = files_->path() / ("refused " + std::to_string(static_cast<int>(r.com)));
        const auto unused = handler<environment_created>([](HRESULT, ICoreWebView2Environment*) {});
        const HRESULT result =
            on_a_thread(r.com, [&] { return create_(nullptr, folder.c_str(), nullptr, unused.get()); });
        EXPECT_EQ(result, r.refused);
        EXPECT_EQ(refusals("CreateCoreWebView2EnvironmentWithOptions").size(), 1u) << files_->log();
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(references(unused.get()), 1u);
        // Starts the next row's log here. Without this the second row would find two refusals
        // where it expects one.
        from_ = files_->log_lines().size();
    }
}

// The runtime's own entry point (the stand-in built as a runtime's
// EmbeddedBrowserWebView.dll, which exports it alone) refuses what the
// loader's refuses, and a runtime type the reference does not name; it logs
// how it was called. Only refusals are asked of it here: this process's
// environments are the loader's (qmvacc_runtime_test.cpp makes the
// runtime's, in qmvacc.exe).
TEST_F(FakeWebView2, TheRuntimesEntryPointRefusesWhatTheLoaderRefusesAndAnUnknownRuntimeType) {
    const fake_webview2_folder& runtime = in_process_runtime_folder();
    // Never freed, as the loader.
    HMODULE module = LoadLibraryW(runtime.runtime_dll().c_str());
    ASSERT_NE(module, nullptr) << "the stand-in's runtime did not load from " << runtime.path();
    const auto create = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternal_function>(
        reinterpret_cast<void*>(GetProcAddress(module, runtime_create_environment_export)));
    ASSERT_NE(create, nullptr);
    // A DLL with both exports would be neither kind, and a host that looks for the wrong one must
    // find nothing.
    EXPECT_EQ(GetProcAddress(module, create_environment_export), nullptr) << "the loader's export is not the runtime's";

    const fs::path file = runtime.path() / "a file";
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before any row uses it as a folder.
    std::ofstream(file) << "not a folder";
    const fs::path user_data = runtime.path() / "user data";
    struct row {
        std::string name;
        std::optional<thread_com> com;  // none: the test's own thread, in its single-threaded apartment
        int runtime_type;
        fs::path folder;
        bool with_handler;
        HRESULT refused;
    };
    std::vector<row> rows;
    // The shared rows pass type 0 and a good folder, so the thread's apartment is the one thing
    // left to refuse. The rows after them run on the test's own thread and spoil one other
    // argument each.
    for (const apartment_row& r : apartment_rows) rows.push_back({r.name, r.com, 0, user_data, true, r.refused});
    const std::optional<thread_com> own;
    rows.push_back({"no handler", own, 0, user_data, false, E_POINTER});
    rows.push_back({"the user data folder is a file", own, 1, file, true, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)});
    rows.push_back({"the user data folder cannot be made", own, 0, file / "below", true, E_ACCESSDENIED});
    // These two rows name a folder that could be made, and the check after each call finds it was
    // not: the type is refused before the folder is touched.
    rows.push_back({"runtime type 2", own, 2, user_data, true, E_INVALIDARG});
    rows.push_back({"runtime type -2", own, -2, user_data, true, E_INVALIDARG});
    // Unknown (-1) is a type the runtime takes: the call goes on to the folder.
    rows.push_back({"runtime type -1", own, -1, file, true, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)});
    // The index is needed for more than the row: even rows pass true and odd rows false for the
    // entry point's first argument, so both values are seen in the log without doubling the table.
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const row& r = rows[n];
        SCOPED_TRACE(r.name);
        // The runtime has a folder and a log of its own, so the fixture's `from_`, which counts
        // lines of the loader's log, cannot be used for it.
        const std::size_t from = runtime.log_lines().size();
        const auto unused = handler<environment_created>([](HRESULT, ICoreWebView2Environment*) {});
        const auto call = [&] {
            return create(n % 2 == 0, r.runtime_type, r.folder.c_str(), nullptr,
                          r.with_handler ? unused.get() : nullptr);
        };
        const HRESULT result = r.com ? on_a_thread(*r.com, call) : call();
        EXPECT_EQ(result, r.refused);
        // The first count takes refusals of any call, the second only those in this entry point's
        // name. Both being 1 means one refusal, made in the right place and reported once.
        EXPECT_EQ(runtime.refusals(from).size(), 1u) << runtime.log();
        EXPECT_EQ(runtime.lines_starting("refused CreateWebViewEnvironmentWithOptionsInternal: ", from).size(), 1u)
            << runtime.log();
        // The call is logged with its arguments although it is refused. For row 0 the line
        // contains "check-running-instance=1 runtime-type=0", for row 1 "check-running-instance=0
        // runtime-type=0".
        EXPECT_EQ(runtime.lines_starting("environment entry=CreateWebViewEnvironmentWithOptionsInternal "
                                         "check-running-instance=" +
                                             std::string(n % 2 == 0 ? "1" : "0") +
                                             " runtime-type=" + std::to_string(r.runtime_type) + " module=" +
                                             sys::from_wide(runtime.runtime_dll().native(),
                                                            sys::unpaired_surrogates::replace) +
                                             " user-data=" +
                                             sys::from_wide(r.folder.native(), sys::unpaired_surrogates::replace) +
                                             " options=null",
                                         from)
                      .size(),
                  1u)
            << runtime.log();
        // Holds after every row, as each one that names this folder is refused before the folder
        // would be made; the others name the plain file or a path below it.
        EXPECT_FALSE(fs::exists(user_data));
        EXPECT_EQ(references(unused.get()), 1u);
    }
    // The loader's log has none of it.
    EXPECT_TRUE(files_->lines_starting("environment entry=", from_).empty());
}

// The user data folder is the runtime's to make; where it cannot be made
// there is no environment.
TEST_F(FakeWebView2, AUserDataFolderThatCannotBeMadeIsRefused) {
    const fs::path file = files_->path() / "a file";
    // A plain file stands in the way in two manners: as the folder itself, which gives the "file
    // exists" error, and as the parent of the folder, which gives "access denied".
    std::ofstream(file) << "not a folder";
    const std::pair<fs::path, HRESULT> rows[] = {
        {file, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
        {file / "below", E_ACCESSDENIED},
    };
    for (const auto& [folder, refused] : rows) {
        SCOPED_TRACE(folder.string());
        const auto unused = handler<environment_created>([](HRESULT, ICoreWebView2Environment*) {});
        EXPECT_EQ(create_(nullptr, folder.c_str(), nullptr, unused.get()), refused);
        EXPECT_EQ(refusals("CreateCoreWebView2EnvironmentWithOptions").size(), 1u) << files_->log();
        EXPECT_EQ(references(unused.get()), 1u);
        // Moves the start past this row's refusal, as the next row expects to find exactly one
        // again.
        from_ = files_->log_lines().size();
    }
}

// Every object of an environment answers the environment's thread alone.
TEST_F(FakeWebView2, EachObjectRefusesAThreadOtherThanItsEnvironments) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    ComPtr<ICoreWebView2Settings> settings;
    ASSERT_EQ(view->get_Settings(&settings), S_OK);
    // The arguments of an event, kept past it.
    ComPtr<ICoreWebView2NavigationStartingEventArgs> starting;
    // The assignment takes a reference, which keeps the arguments alive after the event has ended.
    // The object then still has to refuse the other thread, in place of being dead.
    const auto keep = handler<ICoreWebView2NavigationStartingEventHandler>(
        [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { starting = args; });
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_NavigationStarting(keep.get(), &token), S_OK);
    ASSERT_EQ(view->Navigate(L"https://app.test/"), S_OK);
    // The event comes from the message loop, so the arguments exist only after pumping. Without
    // this wait the row for `put_Cancel` would call through a null pointer.
    ASSERT_TRUE(pump_until([&] { return starting != nullptr; }));

    const auto unused = handler<controller_created>([](HRESULT, ICoreWebView2Controller*) {});
    ComPtr<ICoreWebView2WebResourceResponse> response;
    struct row {
        std::string where;
        std::function<HRESULT()> call;
    };
    // At least one call for each kind of object: environment, controller, web view, settings and
    // event arguments. `where` is the name expected in the refusal line, so it has to match the
    // call beside it.
    const row rows[] = {
        {"ICoreWebView2Environment::CreateCoreWebView2Controller",
         [&] { return env->CreateCoreWebView2Controller(parent_, unused.get()); }},
        {"ICoreWebView2Environment::CreateWebResourceResponse",
         [&] { return env->CreateWebResourceResponse(nullptr, 200, L"OK", L"", &response); }},
        {"ICoreWebView2Controller::put_Bounds", [&] { return controller->put_Bounds(RECT{0, 0, 10, 10}); }},
        {"ICoreWebView2Controller::Close", [&] { return controller->Close(); }},
        {"ICoreWebView2::Navigate", [&] { return view->Navigate(L"https://app.test/"); }},
        {"ICoreWebView2::remove_NavigationStarting", [&] { return view->remove_NavigationStarting(token); }},
        {"ICoreWebView2Settings::put_IsWebMessageEnabled", [&] { return settings->put_IsWebMessageEnabled(FALSE); }},
        {"ICoreWebView2NavigationStartingEventArgs::put_Cancel", [&] { return starting->put_Cancel(TRUE); }},
    };
    // The environment's thread goes on pumping meanwhile: a call let through
    // to its windows would wait for it.
    std::vector<HRESULT> results;
    // Tells the pumping thread when to stop. The results need no lock: the other thread alone
    // writes them, and they are read after the join.
    std::atomic<bool> done = false;
    std::thread other([&] {
        // The other thread is in a single-threaded apartment of its own, so it differs from the
        // environment's thread only in being another thread; what is refused is not its state in
        // COM.
        const sys::com_apartment own(sys::apartment::single_threaded);
        for (const row& r : rows) results.push_back(r.call());
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    other.join();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // `results` has one entry for each row in the same order, and `at` throws if the thread
        // stored fewer.
        EXPECT_EQ(results.at(i), RPC_E_WRONG_THREAD) << rows[i].where;
        EXPECT_EQ(refusals(rows[i].where).size(), 1u) << rows[i].where;
    }
    // Nothing refused took effect: the environment's thread goes on as before.
    EXPECT_EQ(response, nullptr);
    EXPECT_NE(child(), nullptr);
    EXPECT_EQ(controller->put_Bounds(RECT{0, 0, 10, 10}), S_OK);
    EXPECT_EQ(controller->Close(), S_OK);
}

// After Close the controller and its web view refuse what they are asked;
// a second Close is no error.
TEST_F(FakeWebView2, AClosedControllerAndItsWebViewRefuseTheirCalls) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    ASSERT_EQ(controller->Close(), S_OK);

    // A real handler, so that the closed web view is the only thing wrong with the call that
    // registers it; its count of 1 further down shows it was not kept.
    const auto listener = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {});
    EventRegistrationToken token{};
    ComPtr<ICoreWebView2> again;
    ComPtr<ICoreWebView2Settings> settings;
    struct row {
        std::string where;
        std::function<HRESULT()> call;
    };
    // Each row is otherwise a valid call, so the closed state is the only reason to refuse it. The
    // web view is refused through the pointer obtained before Close, which the test still holds.
    const row rows[] = {
        {"ICoreWebView2Controller::put_IsVisible", [&] { return controller->put_IsVisible(TRUE); }},
        {"ICoreWebView2Controller::put_Bounds", [&] { return controller->put_Bounds(RECT{0, 0, 10, 10}); }},
        {"ICoreWebView2Controller::MoveFocus",
         [&] { return controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }},
        {"ICoreWebView2Controller::NotifyParentWindowPositionChanged",
         [&] { return controller->NotifyParentWindowPositionChanged(); }},
        {"ICoreWebView2Controller::get_CoreWebView2", [&] { return controller->get_CoreWebView2(&again); }},
        {"ICoreWebView2::get_Settings", [&] { return view->get_Settings(&settings); }},
        {"ICoreWebView2::Navigate", [&] { return view->Navigate(L"https://app.test/"); }},
        {"ICoreWebView2::Reload", [&] { return view->Reload(); }},
        {"ICoreWebView2::ExecuteScript", [&] { return view->ExecuteScript(L"1", nullptr); }},
        {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
         [&] { return view->AddScriptToExecuteOnDocumentCreated(L"1", nullptr); }},
        {"ICoreWebView2::PostWebMessageAsJson", [&] { return view->PostWebMessageAsJson(L"1"); }},
        {"ICoreWebView2::AddWebResourceRequestedFilter",
         [&] { return view->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL); }},
        {"ICoreWebView2::add_WebMessageReceived", [&] { return view->add_WebMessageReceived(listener.get(), &token); }},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.call(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) << r.where;
        // Each name occurs once in the table, so one refusal for each is expected without
        // resetting the start of the log between rows.
        EXPECT_EQ(refusals(r.where).size(), 1u) << r.where;
    }
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(references(listener.get()), 1u);
    // Close is the exception among the calls: a second one answers S_OK and leaves no refusal
    // line, so a host may close without keeping track of whether it already has.
    EXPECT_EQ(controller->Close(), S_OK);
    EXPECT_TRUE(refusals("ICoreWebView2Controller::Close").empty());
}

// Arguments the runtime refuses: each refused with its error and logged,
// beside rows it takes that a stricter reading would refuse.
TEST_F(FakeWebView2, CallsWithArgumentsTheRuntimeRefusesAreRefused) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    ComPtr<ICoreWebView2Settings> settings;
    ASSERT_EQ(view->get_Settings(&settings), S_OK);

    // Made and destroyed at once to get a handle that was valid and no longer names a window,
    // which a check against null alone would let through.
    HWND gone = CreateWindowExW(0, parent_class, L"gone", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    const auto unused = handler<controller_created>([](HRESULT, ICoreWebView2Controller*) {});
    const auto listener = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {});
    EventRegistrationToken token{};
    // `uri` is captured by value because the lambda outlives the call of `navigate` that made it;
    // a reference to the parameter would dangle. `view` lives as long as the test and can be taken
    // by reference.
    const auto navigate = [&](LPCWSTR uri) { return [&view, uri] { return view->Navigate(uri); }; };
    struct row {
        std::string where;
        HRESULT answer;  // S_OK: taken
        std::function<HRESULT()> call;
    };
    // The rows run in order and share one web view, and the last two depend on it: the first of
    // them turns web messages off, the second loads the document to which that applies. The
    // `Navigate` rows cover a URI without a scheme, a scheme starting with a digit, one with an
    // underscore, and "https:" with no host; letters, digits, "+", "-" and "." make a valid
    // scheme.
    const row rows[] = {
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(nullptr)},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"index.html")},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"/index.html")},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"//app.test/index.html")},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"1app:x")},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"app_x:y")},
        {"ICoreWebView2::Navigate", E_INVALIDARG, navigate(L"https:")},
        {"ICoreWebView2::Navigate", S_OK, navigate(L"about:blank")},
        {"ICoreWebView2::Navigate", S_OK, navigate(L"x-app+1.0:page")},
        {"ICoreWebView2::ExecuteScript", E_INVALIDARG, [&] { return view->ExecuteScript(nullptr, nullptr); }},
        {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated", E_INVALIDARG,
         [&] { return view->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }},
        {"ICoreWebView2::PostWebMessageAsJson", E_INVALIDARG, [&] { return view->PostWebMessageAsJson(nullptr); }},
        {"ICoreWebView2::add_WebMessageReceived", E_INVALIDARG,
         [&] { return view->add_WebMessageReceived(nullptr, &token); }},
        {"ICoreWebView2::add_WebMessageReceived", E_POINTER,
         [&] { return view->add_WebMessageReceived(listener.get(), nullptr); }},
        {"ICoreWebView2::get_Settings", E_POINTER, [&] { return view->get_Settings(nullptr); }},
        // A null pattern is an empty one, which matches no request.
        {"ICoreWebView2::AddWebResourceRequestedFilter", S_OK,
         [&] { return view->AddWebResourceRequestedFilter(nullptr, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL); }},
        {"ICoreWebView2Controller::get_CoreWebView2", E_POINTER, [&] { return controller->get_CoreWebView2(nullptr); }},
        {"ICoreWebView2Environment::CreateWebResourceResponse", E_POINTER,
         [&] { return env->CreateWebResourceResponse(nullptr, 200, L"OK", L"", nullptr); }},
        {"ICoreWebView2WebResourceResponse::put_ReasonPhrase", E_INVALIDARG,
         [&] {
             // Makes a valid response first, so the null reason phrase is what gets refused. If no
             // response came, E_UNEXPECTED fails the row instead of a null pointer being called.
             ComPtr<ICoreWebView2WebResourceResponse> response;
             EXPECT_EQ(env->CreateWebResourceResponse(nullptr, 200, L"OK", L"", &response), S_OK);
             return response ? response->put_ReasonPhrase(nullptr) : E_UNEXPECTED;
         }},
        {"ICoreWebView2Environment::CreateCoreWebView2Controller", E_INVALIDARG,
         [&] { return env->CreateCoreWebView2Controller(gone, unused.get()); }},
        {"ICoreWebView2Environment::CreateCoreWebView2Controller", E_POINTER,
         [&] { return env->CreateCoreWebView2Controller(parent_, nullptr); }},
        {"CreateCoreWebView2EnvironmentWithOptions", E_POINTER,
         [&] { return create_(nullptr, user_data().c_str(), nullptr, nullptr); }},
        // Web messages turned off count from the next document on; to that
        // one the host may post none.
        {"ICoreWebView2::PostWebMessageAsJson", S_OK,
         [&] {
             // Turning messages off leaves the present document as it is, so the post that follows
             // is still taken.
             EXPECT_EQ(settings->put_IsWebMessageEnabled(FALSE), S_OK);
             return view->PostWebMessageAsJson(L"1");
         }},
        {"ICoreWebView2::PostWebMessageAsJson", E_ACCESSDENIED,
         [&] {
             // Commands run from the message loop in their order, and the mark is logged after the
             // navigation has been worked off. By then the new document is the one loaded with
             // messages off, and the same post is denied.
             EXPECT_EQ(view->Navigate(L"https://app.test/off.html"), S_OK);
             files_->command("mark loaded without messages");
             EXPECT_TRUE(pump_until_logged("mark loaded without messages"));
             return view->PostWebMessageAsJson(L"1");
         }},
    };
    for (const row& r : rows) {
        // Several rows share a name, so each compares with the count just before it. For the
        // second refused `Navigate` the count goes from 1 to 2; for a row that is taken it stays
        // where it was.
        const std::size_t before = refusals(r.where).size();
        EXPECT_EQ(r.call(), r.answer) << r.where << " row " << (&r - rows);
        EXPECT_EQ(refusals(r.where).size(), before + (r.answer == S_OK ? 0 : 1)) << r.where << " row " << (&r - rows);
    }
    EXPECT_EQ(references(unused.get()), 1u);
    // Checks the null filter from the row above by its effect: the page's request matches no
    // filter, so it is logged as not filtered and never offered to the host.
    files_->command("fetch https://app.test/data.json");
    files_->command("mark fetched");
    ASSERT_TRUE(pump_until_logged("mark fetched"));
    EXPECT_TRUE(logged("not-filtered https://app.test/data.json"));
    EXPECT_EQ(controller->Close(), S_OK);
}

// A document loaded with web messages off takes none from the host (above)
// and sends none to it: its postMessage throws.
TEST_F(FakeWebView2, ADocumentLoadedWithWebMessagesOffSendsNone) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    ComPtr<ICoreWebView2Settings> settings;
    ASSERT_EQ(view->get_Settings(&settings), S_OK);
    const auto listener = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {});
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_WebMessageReceived(listener.get(), &token), S_OK);
    // First proves that the listener works with messages on. Without this a listener that was
    // never called would pass the rest of the test for the wrong reason.
    files_->command("message about:blank 1");
    ASSERT_TRUE(pump_until([&] { return *listener.calls == 1; }));

    ASSERT_EQ(settings->put_IsWebMessageEnabled(FALSE), S_OK);
    ASSERT_EQ(view->Navigate(L"https://app.test/off.html"), S_OK);
    // Nothing in this test answers the page, so its load ends with success=0. The switched-off
    // setting applies to it all the same, as the message below shows.
    ASSERT_TRUE(pump_until_logged("navigation-completed https://app.test/off.html success=0"));
    files_->command("message https://app.test/off.html 2");
    files_->command("mark sent");
    ASSERT_TRUE(pump_until_logged("mark sent"));
    EXPECT_TRUE(logged("message-not-sent https://app.test/off.html"));
    // Still the one message from before. The mark has been logged by now, so a second message
    // would have arrived if it had been sent.
    EXPECT_EQ(*listener.calls, 1);
    EXPECT_EQ(controller->Close(), S_OK);
}

// A controller's parent is a window until the controller is made (or
// HWND_MESSAGE, for a web view never shown). The web view's window is in
// the parent as soon as the controller is asked for, and the parent's end
// fails the creation before DestroyWindow returns.
TEST_F(FakeWebView2, AControllersParentMustLastUntilTheControllerIsMade) {
    const ComPtr<ICoreWebView2Environment> env = environment();
    ASSERT_TRUE(env);
    HWND doomed = CreateWindowExW(0, parent_class, L"doomed", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(doomed, nullptr);
    struct outcome {
        HRESULT result = S_OK;
        ComPtr<ICoreWebView2Controller> made;
    };
    // Two parents for the same request: one that is destroyed while the creation is under way, and
    // the message-only parent, for which the creation succeeds.
    const std::pair<HWND, HRESULT> rows[] = {{doomed, E_ABORT}, {HWND_MESSAGE, S_OK}};
    for (const auto& [parent, answer] : rows) {
        outcome got;
        const auto created = handler<controller_created>([&](HRESULT result, ICoreWebView2Controller* c) {
            got.result = result;
            got.made = c;
        });
        ASSERT_EQ(env->CreateCoreWebView2Controller(parent, created.get()), S_OK);
        if (parent == doomed) {
            // Looks in `doomed` and not in the fixture's parent, and does so before any message is
            // pumped: the window is there once the request has returned.
            EXPECT_NE(FindWindowExW(doomed, nullptr, L"FakeWebView2Child", nullptr), nullptr);
            DestroyWindow(doomed);
            // DestroyWindow has just returned and nothing has been pumped, so the failing
            // completion came from within it. The mark below then pumps the queue, and the count
            // must stay at 1.
            EXPECT_EQ(*created.calls, 1);
            // What was posted for the creation, run by now, answers nothing more.
            files_->command("mark aborted");
            ASSERT_TRUE(pump_until_logged("mark aborted"));
            EXPECT_EQ(*created.calls, 1);
        }
        ASSERT_TRUE(pump_until([&] { return *created.calls > 0; }));
        EXPECT_EQ(got.result, answer);
        EXPECT_EQ(got.made != nullptr, answer == S_OK);
        if (got.made) {
            EXPECT_EQ(got.made->Close(), S_OK);
        }
    }
    // The single refusal is the destroyed parent's; the creation in HWND_MESSAGE adds none.
    EXPECT_EQ(refusals("ICoreWebView2Environment::CreateCoreWebView2Controller").size(), 1u) << files_->log();
}

// The runtime takes no message loop run inside one of its calls of the
// host: the loop is refused, and what it would have run waits until the
// handler returns.
TEST_F(FakeWebView2, AMessageLoopInsideAHandlerIsRefusedAndRunsNothingOfTheRuntimes) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    const auto executed = handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) {});
    // Starts at -1 so that a handler that never ran is told apart from one that ran and saw no
    // completion, which gives 0.
    int executed_inside = -1;
    const auto looping = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs*) {
            // Puts a completion in waiting before the loop starts, so the loop has something of
            // the runtime's that it could wrongly run.
            EXPECT_EQ(sender->ExecuteScript(L"1", executed.get()), S_OK);
            // As a modal box would.
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            executed_inside = *executed.calls;
        });
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_WebMessageReceived(looping.get(), &token), S_OK);
    files_->command("message https://app.test/ 1");
    // The completion is held back, not dropped: it arrives through the ordinary message loop once
    // the handler has returned.
    ASSERT_TRUE(pump_until([&] { return *executed.calls > 0; }));
    EXPECT_EQ(executed_inside, 0);
    // Compares the whole list, so the loop must be refused once, with this text, and nothing else
    // in the test may be refused, ExecuteScript inside the handler included.
    EXPECT_EQ(files_->refusals(from_),
              std::vector<std::string>{
                  "refused a handler of the host's: it ran a message loop inside the runtime's call of it"});
    EXPECT_EQ(controller->Close(), S_OK);
}

// A script for new documents runs in those whose navigation was asked for
// once its addition completed; one asked for before goes without it.
TEST_F(FakeWebView2, AnAddedScriptRunsInDocumentsAskedForAfterItsCompletion) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    // Every document is answered, so that each load logs its document line.
    const auto answer = handler<ICoreWebView2WebResourceRequestedEventHandler>(
        [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ComPtr<ICoreWebView2WebResourceResponse> response;
            ASSERT_EQ(env->CreateWebResourceResponse(nullptr, 200, L"OK", L"", &response), S_OK);
            EXPECT_EQ(args->put_Response(response.Get()), S_OK);
        });
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_WebResourceRequested(answer.get(), &token), S_OK);
    ASSERT_EQ(view->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT), S_OK);

    // As a host navigates from the completion, and as one that does not wait for it.
    const auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [&](HRESULT, LPCWSTR) { EXPECT_EQ(view->Navigate(L"https://app.test/after"), S_OK); });
    ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(L"window.x = 1;", added.get()), S_OK);
    // Asked for right after the addition and before any message is pumped, so the completion
    // cannot have come yet. This document must log scripts=0, while the one asked for from the
    // completion logs scripts=1.
    ASSERT_EQ(view->Navigate(L"https://app.test/before"), S_OK);
    ASSERT_TRUE(pump_until_logged("document https://app.test/after scripts=1"));
    EXPECT_TRUE(logged("document https://app.test/before scripts=0"));
    // The page's own navigations from now on run it too.
    files_->command("navigate https://app.test/later");
    EXPECT_TRUE(pump_until_logged("document https://app.test/later scripts=1"));
    EXPECT_EQ(controller->Close(), S_OK);
}

// Takes one page through all the stages a host sees and compares the handlers' records with the
// log: navigation starting, request offered through the filter, answer, document, completion. Then
// it drives what a page does by itself, through commands, and checks which of it reaches the host.
TEST_F(FakeWebView2, APageLoadsThroughTheHostsFilterAndAnswer) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);

    // The host answers what its filter lets through, and stops pages it does not own.
    // Larger than one read, with a NUL: the body is copied whole, as bytes.
    const std::string page = std::string("<html>\0", 7) + std::string(100'000, 'x') + "</html>";
    std::vector<std::wstring> requests;
    const auto answer = handler<ICoreWebView2WebResourceRequestedEventHandler>([&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ICoreWebView2WebResourceRequest* request = nullptr;
        LPWSTR uri = nullptr;
        LPWSTR method = nullptr;
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
        args->get_Request(&request);
        request->get_Uri(&uri);
        request->get_Method(&method);
        // `get_Request` hands out a reference of its own, which has to be given back; the strings
        // read from it are separate copies, freed by `take`.
        request->Release();
        args->get_ResourceContext(&context);
        requests.push_back(take(uri) + L" " + take(method) + L" " + std::to_wstring(context));
        IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()), static_cast<UINT>(page.size()));
        ICoreWebView2WebResourceResponse* response = nullptr;
        EXPECT_EQ(env->CreateWebResourceResponse(body, 200, L"OK", L"Content-Type: text/html\r\nX-Test: 1", &response),
                  S_OK);
        // Only the runtime's own responses are taken; the stream is asked for
        // nothing but QueryInterface.
        EXPECT_EQ(args->put_Response(reinterpret_cast<ICoreWebView2WebResourceResponse*>(body)), E_INVALIDARG);
        // The host gives up the stream before it hands over the response, so the response must
        // hold its own reference for the body to be read later.
        body->Release();
        EXPECT_EQ(args->put_Response(response), S_OK);
        response->Release();
    });
    std::vector<std::wstring> navigations;
    const auto guard = handler<ICoreWebView2NavigationStartingEventHandler>([&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        BOOL user = FALSE;
        args->get_Uri(&uri);
        args->get_IsUserInitiated(&user);
        const std::wstring target = take(uri);
        navigations.push_back(target + (user ? L" user" : L""));
        // Cancels whatever leaves the app's own pages. The later commands use this to get one
        // navigation cancelled by the host and another that the host allows but that is stopped.
        if (!target.starts_with(L"https://app.test/")) args->put_Cancel(TRUE);
    });
    std::vector<std::pair<BOOL, COREWEBVIEW2_WEB_ERROR_STATUS>> completions;
    const auto completed = handler<ICoreWebView2NavigationCompletedEventHandler>([&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        COREWEBVIEW2_WEB_ERROR_STATUS status{};
        args->get_IsSuccess(&success);
        args->get_WebErrorStatus(&status);
        completions.emplace_back(success, status);
    });
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_WebResourceRequested(answer.get(), &token), S_OK);
    ASSERT_EQ(view->add_NavigationStarting(guard.get(), &token), S_OK);
    ASSERT_EQ(view->add_NavigationCompleted(completed.get(), &token), S_OK);
    // The first pattern has a wildcard inside the host name and takes any kind of request; the
    // second names the host in full but takes images only. The fetch of api.test below matches the
    // second pattern's address and not its kind.
    ASSERT_EQ(view->AddWebResourceRequestedFilter(L"https://app.*/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
    ASSERT_EQ(view->AddWebResourceRequestedFilter(L"https://api.test/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE), S_OK);

    // Taken before the call, as `navigate` is logged within it; the lines from here on are then
    // exactly those of this load.
    const std::size_t before = log().size();
    ASSERT_EQ(view->Navigate(L"https://app.test/index.html"), S_OK);
    EXPECT_TRUE(requests.empty()) << "loaded inside the call";
    ASSERT_TRUE(pump_until_logged("document https://app.test/index.html scripts=0"));
    const std::vector<std::string> lines = log();
    const std::vector<std::string> load(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    ASSERT_EQ(load.size(), 6u);
    EXPECT_EQ(load[0], "navigate https://app.test/index.html");
    EXPECT_EQ(load[1], "navigation-starting https://app.test/index.html");
    EXPECT_EQ(load[2], "refused ICoreWebView2WebResourceRequestedEventArgs::put_Response: "
                       "not a response the environment made (0x80070057)");
    const std::string response = "response https://app.test/index.html 200 OK body=";
    const std::string headers = " headers=Content-Type: text/html|X-Test: 1";
    ASSERT_TRUE(load[3].starts_with(response) && load[3].ends_with(headers)) << load[3];
    // Cuts the file name out from between "body=" and " headers=". From
    // "fake_webview2.response-1.bin" the part after the hyphen is "1.bin", of which `stoi` reads
    // the 1.
    const std::string body_file = load[3].substr(response.size(), load[3].size() - response.size() - headers.size());
    EXPECT_EQ(files_->response_body(std::stoi(body_file.substr(body_file.find('-') + 1))), page);
    EXPECT_EQ(load[5], "navigation-completed https://app.test/index.html success=1");
    // One request for one load, and the 1 at the end is the document context, so the page itself
    // was asked for and nothing besides.
    EXPECT_EQ(requests, std::vector<std::wstring>{L"https://app.test/index.html GET 1"});
    LPWSTR source = nullptr;
    ASSERT_EQ(view->get_Source(&source), S_OK);
    EXPECT_EQ(take(source), L"https://app.test/index.html");

    // The page's own doings, from the tests' commands.
    struct message {
        std::wstring json;
        std::wstring text;
        HRESULT as_string;
    };
    std::vector<message> messages;
    const auto receive = handler<ICoreWebView2WebMessageReceivedEventHandler>([&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR json = nullptr;
        LPWSTR text = nullptr;
        args->get_WebMessageAsJson(&json);
        // For a message that is not a JSON string this fails and leaves `text` null, which `take`
        // turns into "(null)"; the HRESULT is kept so the two kinds can be told apart.
        const HRESULT as_string = args->TryGetWebMessageAsString(&text);
        messages.push_back({take(json), take(text), as_string});
    });
    ASSERT_EQ(view->add_WebMessageReceived(receive.get(), &token), S_OK);
    files_->command("fetch https://other.test/data.json");
    files_->command("fetch https://api.test/data.json");  // filtered for images only
    // In the command the line break is an escape inside the JSON string, a backslash and an n, so
    // the command stays on one line. As JSON the host sees the escape unchanged, as a string it
    // sees a real line break.
    files_->command("message https://app.test/index.html \"two\\nlines\"");
    files_->command("message https://app.test/index.html {\"a\": 1}");
    files_->command("navigate https://elsewhere.test/");
    // The same command with two addresses: the guard cancels the first, so it never gets as far as
    // being stopped, while the second is allowed and then stopped. Neither changes the document.
    files_->command("navigate-stopped https://elsewhere.test/stopped");
    files_->command("navigate-stopped https://app.test/stopped.html");
    files_->command("mark commands done");
    ASSERT_TRUE(pump_until_logged("mark commands done"));
    EXPECT_TRUE(logged("not-filtered https://other.test/data.json"));
    EXPECT_TRUE(logged("not-filtered https://api.test/data.json"));
    EXPECT_TRUE(logged("navigation-cancelled https://elsewhere.test/"));
    EXPECT_TRUE(logged("navigation-cancelled https://elsewhere.test/stopped"));
    EXPECT_TRUE(logged("navigation-stopped https://app.test/stopped.html"));
    EXPECT_FALSE(logged("navigation-stopped https://elsewhere.test/stopped"));
    ASSERT_EQ(view->get_Source(&source), S_OK);
    EXPECT_EQ(take(source), L"https://app.test/index.html") << "a navigation that never commits leaves the document";
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].json, L"\"two\\nlines\"");
    EXPECT_EQ(messages[0].text, L"two\nlines");
    EXPECT_EQ(messages[0].as_string, S_OK);
    EXPECT_EQ(messages[1].json, L"{\"a\": 1}");
    EXPECT_EQ(messages[1].as_string, E_INVALIDARG);
    // The first navigation was the host's own call and is not marked as the user's; those from the
    // page's commands are.
    EXPECT_EQ(navigations, (std::vector<std::wstring>{L"https://app.test/index.html", L"https://elsewhere.test/ user",
                                                      L"https://elsewhere.test/stopped user",
                                                      L"https://app.test/stopped.html user"}));
    // Every navigation that started completed; only the document that loaded did so successfully.
    constexpr auto cancelled = std::pair{BOOL{FALSE}, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED};
    // Four navigations started, so four completions. The stopped one is reported like the
    // cancelled ones, as OPERATION_CANCELED, and the successful one carries the UNKNOWN status, as
    // there is no error to name.
    EXPECT_EQ(completions, (std::vector<std::pair<BOOL, COREWEBVIEW2_WEB_ERROR_STATUS>>{
                               {TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN}, cancelled, cancelled, cancelled}));

    // Close must release the event handlers without their being removed one by one. They capture
    // this test's locals by reference, so a handler kept beyond it could be called after those are
    // gone.
    EXPECT_EQ(controller->Close(), S_OK);
    EXPECT_EQ(references(answer.get()), 1u);
    EXPECT_EQ(references(guard.get()), 1u);
    EXPECT_EQ(references(completed.get()), 1u);
    EXPECT_EQ(references(receive.get()), 1u);
}

// A failed process is reported n times in a row, as the runtime reports a
// page that does not respond every few seconds; a handler that closes the
// web view gets no more reports.
TEST_F(FakeWebView2, AFailedProcessIsReportedAsOftenAsAskedUntilTheWebViewCloses) {
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> reports;
    bool close_on_report = false;
    const auto failed = handler<ICoreWebView2ProcessFailedEventHandler>(
        [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            EXPECT_EQ(args->get_ProcessFailedKind(&kind), S_OK);
            // Records the report before it may close the web view, so the report that causes the
            // Close is counted as well.
            reports.push_back(kind);
            if (close_on_report) {
                EXPECT_EQ(controller->Close(), S_OK);
            }
        });
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_ProcessFailed(failed.get(), &token), S_OK);
    // The first number is the kind of failure, here 2 for an unresponsive page, and the second is
    // how often to report it.
    files_->command("process-failed 2 3");
    files_->command("mark reported");
    ASSERT_TRUE(pump_until_logged("mark reported"));
    EXPECT_EQ(reports, std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>(
                           3, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE));

    // The second round asks for three reports of kind 0, the browser process exiting, and the
    // handler closes the web view at the first. One report and one log line must remain of the
    // three.
    reports.clear();
    close_on_report = true;
    files_->command("process-failed 0 3");
    files_->command("mark reported again");
    // The commands go on being read after the web view is closed, so the mark also shows that the
    // two remaining reports had their chance to come.
    ASSERT_TRUE(pump_until_logged("mark reported again"));
    EXPECT_EQ(reports, std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>{
                           COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED});
    EXPECT_EQ(files_->lines_starting("process-failed 0", from_).size(), 1u) << files_->log();
    EXPECT_TRUE(files_->refusals(from_).empty()) << files_->log();
}

// Writes to the command file directly, as `command` would end each line itself, and leaves a line
// unfinished to see that the reader waits for its end.
TEST_F(FakeWebView2, ACommandRunsOnceItsLineIsComplete) {
    ASSERT_TRUE(environment());
    const auto append = [&](const std::string& bytes) {
        // Opened in binary mode so that the bytes land as written: in text mode on Windows each LF
        // would become CR LF, and the difference between the two line ends below would be lost.
        std::ofstream(files_->path() / commands_file, std::ios::binary | std::ios::app) << bytes;
    };
    // One complete command and the beginning of another. Waiting for the first shows the file was
    // read while the second was still cut off after "h".
    append("mark first\nmark second h");
    ASSERT_TRUE(pump_until_logged("mark first"));
    // Completes the line in a second write and ends it with CR LF; the CR must not show up in the
    // log line.
    append("alf\r\n");
    ASSERT_TRUE(pump_until_logged("mark second half"));
    EXPECT_EQ(log().back(), "mark second half");
}

// A mistyped command is logged as such rather than run as another.
TEST_F(FakeWebView2, ACommandItCannotReadIsLoggedAsBad) {
    ASSERT_TRUE(environment());
    // Numbers with trailing letters, missing arguments, repeat counts of 0 and 11, an argument too
    // many and an unknown command. Each must be logged whole, as the check below looks for the
    // full line after "bad-command ".
    const std::vector<std::string> bad = {
        "process-failed 1x", "process-failed", "process-failed 2 0", "process-failed 2 11", "process-failed 2 3x",
        "message https://app.test/", "reload now", "fetch", "jump https://app.test/", "navigate-stopped",
    };
    for (const std::string& line : bad) files_->command(line);
    files_->command("mark bad commands done");
    ASSERT_TRUE(pump_until_logged("mark bad commands done"));
    for (const std::string& line : bad) EXPECT_TRUE(logged("bad-command " + line)) << line;
}

// What the host sees when the runtime is missing or fails: never a
// completion inside the call, and none at all without a runtime.
TEST_F(FakeWebView2, ModesFailTheStepTheyName) {
    // The commands are read once the process has made an environment, which
    // the tests run before this one may not have done.
    ASSERT_TRUE(environment());
    files_->set_mode("no-runtime");
    const auto unused = handler<environment_created>([](HRESULT, ICoreWebView2Environment*) {});
    // The failure is the call's own return value, so no completion is owed. The handler must stay
    // uncalled and unreferenced.
    EXPECT_EQ(create_(nullptr, nullptr, nullptr, unused.get()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Everything posted before the mark has run by the time it is logged.
    files_->command("mark no-runtime");
    ASSERT_TRUE(pump_until_logged("mark no-runtime"));
    EXPECT_EQ(*unused.calls, 0);
    EXPECT_EQ(references(unused.get()), 1u);

    files_->set_mode("environment-fails");
    // Both start at values the failing completion must change, so a completion that passes the
    // wrong result or an object is noticed.
    HRESULT env_result = S_OK;
    bool env_null = false;
    const auto env_failed = handler<environment_created>([&](HRESULT result, ICoreWebView2Environment* env) {
        env_result = result;
        env_null = env == nullptr;
    });
    // The opposite of a missing runtime: the call succeeds and the failure comes later, from the
    // message loop, with a null environment.
    ASSERT_EQ(create_(nullptr, nullptr, nullptr, env_failed.get()), S_OK);
    EXPECT_EQ(*env_failed.calls, 0);
    ASSERT_TRUE(pump_until([&] { return *env_failed.calls > 0; }));
    EXPECT_EQ(env_result, E_FAIL);
    EXPECT_TRUE(env_null);

    // Each mode as two environments in a row meet it, each asked for a controller.
    struct row {
        std::string_view mode;
        HRESULT first, second;
    };
    for (const row& r : {row{"controller-fails", E_FAIL, E_FAIL}, row{"controller-fails-once", E_FAIL, S_OK}}) {
        SCOPED_TRACE(r.mode);
        files_->set_mode(r.mode);
        // The mode is set once for both environments. With "controller-fails-once" the first
        // failure uses it up, so the second controller is made; plain "controller-fails" stays in
        // force.
        for (const HRESULT expected : {r.first, r.second}) {
            const ComPtr<ICoreWebView2Environment> env = environment();
            ASSERT_TRUE(env);
            const controller_outcome got = ask_controller(env.Get());
            EXPECT_EQ(got.result, expected);
            EXPECT_EQ(got.made != nullptr, SUCCEEDED(expected));
            // A creation that fails must leave no window behind in the parent.
            EXPECT_EQ(child() != nullptr, SUCCEEDED(expected));
            // Closing takes the window away, so that `child()` in a later round cannot find one
            // left over from this one.
            if (got.made) got.made->Close();
        }
    }
}

// A quick restart's failures: the first n environments fail at their step
// with the code asked for, each failure spending one; the next is made.
TEST_F(FakeWebView2, ABusyModeFailsItsStepForTheFirstAttemptsOnly) {
    ASSERT_TRUE(environment());
    const HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    const HRESULT busy = HRESULT_FROM_WIN32(ERROR_BUSY);
    struct row {
        std::string_view mode;
        // At most one of the three is a failure in each row, which is the step the mode names; the
        // steps before it must go through.
        HRESULT call, completion, controller;  // what each of the first two attempts meets
    };
    // Read as step, number of failures and error: "busy call 2 busy" makes the call itself return
    // ERROR_BUSY for attempts 1 and 2, and attempt 3 goes through to a controller.
    for (const row& r : {row{"busy call 2 busy", busy, S_OK, S_OK},
                         row{"busy environment 2 invalid-state", S_OK, invalid_state, S_OK},
                         row{"busy controller 2 busy", S_OK, S_OK, busy}}) {
        SCOPED_TRACE(r.mode);
        files_->set_mode(r.mode);
        // Each attempt asks for a new environment, even where the controller is the step that
        // fails, since the mode is read when an environment is asked for.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(attempt);
            const bool failing = attempt <= 2;
            HRESULT env_result = E_UNEXPECTED;
            ComPtr<ICoreWebView2Environment> env;
            const auto created = handler<environment_created>([&](HRESULT result, ICoreWebView2Environment* made) {
                env_result = result;
                env = made;
            });
            ASSERT_EQ(create_(nullptr, user_data().c_str(), nullptr, created.get()), failing ? r.call : S_OK);
            // Where the call itself failed, no completion will come; waiting for one would run
            // into the 30 s limit.
            if (failing && FAILED(r.call)) continue;
            ASSERT_TRUE(pump_until([&] { return *created.calls > 0; }));
            ASSERT_EQ(env_result, failing ? r.completion : S_OK);
            EXPECT_EQ(env != nullptr, SUCCEEDED(env_result));
            if (!env) continue;
            const controller_outcome got = ask_controller(env.Get());
            EXPECT_EQ(got.result, failing ? r.controller : S_OK);
            EXPECT_EQ(got.made != nullptr, SUCCEEDED(got.result));
            if (got.made) got.made->Close();
        }
    }
    // A count of 0 is not a valid mode: it is logged as such, and the environment is made as if no
    // mode were set.
    files_->set_mode("busy controller 0 busy");
    ASSERT_TRUE(environment());
    EXPECT_TRUE(logged("bad-mode busy controller 0 busy"));
}

// A page or browser process that exits at every load does so as the
// document arrives: the page's navigation ends unsuccessfully, the
// browser's takes every event with it. A reload of that page meets it again.
TEST_F(FakeWebView2, AProcessThatExitsAtEveryLoadFailsEachLoad) {
    struct row {
        std::string_view mode;
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        // 1 where the page exits, since its navigation is still reported as ended, and 0 where the
        // browser exits, since no further event comes. Over the load and the reload that makes 2
        // and 0 completions.
        std::size_t completions;  // per load
    };
    for (const row& r : {row{"page-exits", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1},
                         row{"browser-exits", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, 0}}) {
        SCOPED_TRACE(r.mode);
        files_->set_mode(r.mode);
        const auto [env, controller, view] = web_view();
        ASSERT_TRUE(view);
        std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> reports;
        const auto failed = handler<ICoreWebView2ProcessFailedEventHandler>(
            [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                EXPECT_EQ(args->get_ProcessFailedKind(&kind), S_OK);
                reports.push_back(kind);
            });
        std::vector<BOOL> completions;
        const auto completed = handler<ICoreWebView2NavigationCompletedEventHandler>(
            [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                // Starts as TRUE, the value not expected, so a getter that wrote nothing would
                // show up in the comparison.
                BOOL success = TRUE;
                args->get_IsSuccess(&success);
                completions.push_back(success);
            });
        EventRegistrationToken token{};
        ASSERT_EQ(view->add_ProcessFailed(failed.get(), &token), S_OK);
        ASSERT_EQ(view->add_NavigationCompleted(completed.get(), &token), S_OK);
        // Counts within `log()`, which begins at `from_`, so it may only be used as an offset into
        // that vector.
        const std::size_t from = log().size();
        ASSERT_EQ(view->Navigate(L"https://app.test/index.html"), S_OK);
        // Waits for the first load to fail before reloading, so that the two loads do not run into
        // each other and each yields its own report.
        ASSERT_TRUE(pump_until([&] { return reports.size() == 1; }));
        ASSERT_EQ(view->Reload(), S_OK);
        // Carries the mode's name because both rows search the same stretch of log: an identical
        // mark from the first row would end the second row's wait too early.
        const std::string mark = "mark reloaded " + std::string(r.mode);
        files_->command(mark);
        ASSERT_TRUE(pump_until_logged(mark));
        EXPECT_EQ(reports, std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>(2, r.kind));
        EXPECT_EQ(completions, std::vector<BOOL>(2 * r.completions, FALSE));
        // The reload loads the page that failed, whose document never shows.
        const std::vector<std::string> lines = log();
        const auto logged_since = [&](std::string_view start) {
            return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                 [&](const std::string& line) { return line.starts_with(start); });
        };
        EXPECT_EQ(logged_since("navigation-starting https://app.test/index.html"), 2);
        EXPECT_EQ(logged_since("document "), 0);
        EXPECT_EQ(controller->Close(), S_OK);
    }
    files_->set_mode("");
}

// The completion of an added script held until the browser process fails,
// for the next environment's web view only; it then comes with E_ABORT.
TEST_F(FakeWebView2, ALateScriptCompletionComesAfterTheBrowserProcessFailed) {
    // Has to be set before the web view is made, as the mode is taken up when its environment is
    // asked for.
    files_->set_mode("late-script-completion");
    const auto [env, controller, view] = web_view();
    ASSERT_TRUE(view);
    std::vector<HRESULT> results;
    const auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [&](HRESULT result, LPCWSTR) { results.push_back(result); });
    ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(L"window.x = 1;", added.get()), S_OK);
    // Normally the completion would have run before this mark. An empty list after it shows that
    // the completion is being held back and is not merely slow.
    files_->command("mark added");
    ASSERT_TRUE(pump_until_logged("mark added"));
    EXPECT_TRUE(results.empty());
    // The failure sets the held completion free. It arrives with E_ABORT, so a host must be
    // prepared for it after it has already learned of the browser's end.
    files_->command("process-failed 0");
    ASSERT_TRUE(pump_until_logged("script-completion-after-failure"));
    EXPECT_EQ(results, std::vector<HRESULT>{E_ABORT});
    EXPECT_EQ(controller->Close(), S_OK);

    // Spent: the next web view completes at once.
    const auto next = web_view();
    ASSERT_TRUE(next.view);
    // Uses the same handler again, so `results` goes on growing: the E_ABORT stays first and the
    // new S_OK is the second entry.
    ASSERT_EQ(next.view->AddScriptToExecuteOnDocumentCreated(L"window.x = 1;", added.get()), S_OK);
    ASSERT_TRUE(pump_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(next.controller->Close(), S_OK);
}

// A runtime slow to make its web view: each controller's completion comes
// when the test says, with a controller or with the failure it names.
TEST_F(FakeWebView2, InTheWaitingModeTheCommandCompletesEachController) {
    ASSERT_TRUE(environment());  // the commands are read from here on
    files_->set_mode("controller-waits");
    const ComPtr<ICoreWebView2Environment> env = environment();
    ASSERT_TRUE(env);
    // Clearing the mode after the environment is made does not end the waiting: that environment
    // keeps the mode it was made with, for both controllers below.
    files_->set_mode("");
    struct row {
        std::string command;
        HRESULT expected;
    };
    for (const row& r : {row{"complete-controller", S_OK}, row{"complete-controller 0x80004005", E_FAIL}}) {
        SCOPED_TRACE(r.command);
        // S_FALSE is neither of the expected results, so a completion that never wrote its result
        // cannot pass.
        HRESULT result = S_FALSE;
        ComPtr<ICoreWebView2Controller> made;
        const auto completed = handler<controller_created>([&](HRESULT got, ICoreWebView2Controller* c) {
            result = got;
            made = c;
        });
        ASSERT_EQ(env->CreateCoreWebView2Controller(parent_, completed.get()), S_OK);
        // Everything posted before the mark has run once it is logged, so a count still at 0 means
        // the controller is really being held.
        files_->command("mark held for " + r.command);
        ASSERT_TRUE(pump_until_logged("mark held for " + r.command));
        EXPECT_EQ(*completed.calls, 0);
        // Without a code the controller is made; with one the completion fails with that code, and
        // 0x80004005 is E_FAIL.
        files_->command(r.command);
        ASSERT_TRUE(pump_until([&] { return *completed.calls > 0; }));
        EXPECT_EQ(result, r.expected);
        EXPECT_EQ(made != nullptr, SUCCEEDED(r.expected));
        EXPECT_EQ(child() != nullptr, SUCCEEDED(r.expected));
        if (made) made->Close();
    }
    EXPECT_EQ(std::ranges::count(log(), "controller-waiting"), 2);
    // With no controller held, the plain command is valid but finds nothing to complete. The
    // others are malformed: 0x1 is a success code as an HRESULT, the next lacks its 0x and the
    // last has no digits.
    for (const char* line : {"complete-controller", "complete-controller 0x1", "complete-controller 80004005",
                             "complete-controller 0x"}) {
        files_->command(line);
    }
    files_->command("mark nothing held");
    ASSERT_TRUE(pump_until_logged("mark nothing held"));
    EXPECT_TRUE(logged("no-waiting-controller"));
    for (const char* bad : {"complete-controller 0x1", "complete-controller 80004005", "complete-controller 0x"}) {
        EXPECT_TRUE(logged(std::string("bad-command ") + bad)) << bad;
    }
    EXPECT_TRUE(files_->refusals(from_).empty()) << files_->log();
}

}  // namespace
}  // namespace qmvacc::webview2::fake
