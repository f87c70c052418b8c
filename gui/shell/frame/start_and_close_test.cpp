/*
 * Checks start-up, close requests and tray creation against doubles instead of a real shell,
 * thread or tray. The shell, close and tray doubles append a line to a log for each call, and the
 * tests compare these logs with the expected sequence, so a swapped or missing call shows up.
 * Failures are scripted through fields that are set before the code under test runs.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "shell/frame/create_tray.h"
#include "shell/frame/fake_app.h"
#include "shell/frame/program_start.h"
#include "shell/frame/run_event.h"

namespace qmvacc::frame {
namespace {

using log_lines = std::vector<std::string>;

struct fake_context {
    int id = 0;
};

// Logs the calls in order. build() imitates plugin initialisation by walking plugin_order and
// stopping at failing_plugin, so the plugins after the failing one leave no init line.
class recording_shell final : public shell_assembly<fake_context> {
public:
    void create_default_builder() override { log.push_back("builder"); }
    void set_setup_hook() override { log.push_back("setup hook"); }
    void add_plugin(std::string_view name) override { log.push_back("plugin " + std::string(name)); }
    void set_command_handler() override { log.push_back("command handler"); }
    std::optional<std::string> build(fake_context context) override {
        log.push_back("build " + std::to_string(context.id));
        for (std::string_view plugin : plugin_order) {
            log.push_back("init " + std::string(plugin));
            if (plugin == failing_plugin) return "plugin " + failing_plugin + " failed";
        }
        return std::nullopt;
    }
    void run() override { log.push_back("run"); }

    log_lines log;
    std::string failing_plugin;
};

// Runs the task on the calling thread and maps its result to the three outcomes: refusal, failed
// task (an empty optional) or context. The name and stack size are noted first, so they are
// recorded even when the thread is refused, and a refusal returns before the task is called.
class scripted_threads final : public thread_starter<fake_context> {
public:
    thread_outcome<fake_context> run_and_join(std::string_view name, std::size_t stack_bytes,
                                              std::function<std::optional<fake_context>()> task) override {
        seen_name = name;
        seen_stack = stack_bytes;
        if (refuse) return thread_start_error{"Resource temporarily unavailable"};
        std::optional<fake_context> made = task();
        if (!made) return thread_task_failed{};
        return *made;
    }
    bool refuse = false;
    std::string seen_name;
    std::size_t seen_stack = 0;
};

// The log as it stands when start_program asks for the context thread. It is built from
// plugin_order itself, so reordering that list changes the expectation along with the code.
log_lines assembly_lines() {
    log_lines lines{"builder", "setup hook"};
    for (std::string_view plugin : plugin_order) lines.push_back("plugin " + std::string(plugin));
    lines.push_back("command handler");
    return lines;
}

TEST(ProgramStart, AssemblesInOrderThenBuildsWithTheThreadsContextAndRuns) {
    recording_shell shell;
    scripted_threads threads;
    std::ostringstream errors;
    // The id 7 travels from the task through the outcome variant into build(), which logs it as
    // "build 7".
    int status = start_program<fake_context>(shell, threads, [] { return fake_context{7}; }, errors);
    EXPECT_EQ(status, 0);
    log_lines expected = assembly_lines();
    expected.push_back("build 7");
    for (std::string_view plugin : plugin_order) expected.push_back("init " + std::string(plugin));
    expected.push_back("run");
    EXPECT_EQ(shell.log, expected);
    EXPECT_EQ(threads.seen_stack, 8388608u);
    EXPECT_EQ(threads.seen_name, "creates the generated application context");
    EXPECT_EQ(errors.str(), "");
    // The expected log follows plugin_order, so only this line pins which plugin comes last.
    EXPECT_EQ(plugin_order.back(), "single-instance");
}

// One fatal stop of start_program. after_assembly lists what is logged beyond assembly_lines():
// nothing when no context was made, since build() is then not reached.
struct fatal_case {
    const char* name;
    bool refuse_thread;
    bool context_fails;
    std::string failing_plugin;
    std::string report;
    log_lines after_assembly;
};

// In the plugin case context 1 is built and "os", fourth in the order, fails, so the log ends
// after four init lines. Comparing the whole log also shows that run() was not called.
TEST(ProgramStart, FatalStopsEndWith101AndTheirReport) {
    const std::vector<fatal_case> cases{
        {"thread refused", true, false, "", "unable to create thread with 8MiB stack: Resource temporarily unavailable\n",
         {}},
        {"context fails", false, true, "", "the generated application context failed during its creation\n", {}},
        {"plugin fails",
         false,
         false,
         "os",
         "error while running the application: plugin os failed\n",
         {"build 1", "init shell", "init http", "init notification", "init os"}},
    };
    for (const fatal_case& c : cases) {
        recording_shell shell;
        shell.failing_plugin = c.failing_plugin;
        scripted_threads threads;
        threads.refuse = c.refuse_thread;
        std::ostringstream errors;
        bool fails = c.context_fails;
        int status = start_program<fake_context>(
            shell, threads,
            [fails]() -> std::optional<fake_context> {
                if (fails) return std::nullopt;
                return fake_context{1};
            },
            errors);
        EXPECT_EQ(status, 101) << c.name;
        EXPECT_EQ(errors.str(), c.report) << c.name;
        log_lines expected = assembly_lines();
        expected.insert(expected.end(), c.after_assembly.begin(), c.after_assembly.end());
        EXPECT_EQ(shell.log, expected) << c.name;
    }
}

// Writes into a log owned by the fake app, so that "prevent" falls into one sequence with the
// window calls. That log must outlive this object.
class recording_close final : public close_request {
public:
    explicit recording_close(log_lines& log) : log_(log) {}
    void prevent_close() override { log_.push_back("prevent"); }

private:
    log_lines& log_;
};

TEST(RunEvent, CloseRequestHidesThenPreventsAndOtherEventsPass) {
    testing::fake_app app;
    recording_close answer(app.log);
    on_run_event(app, {run_event_kind::window_event, "main", window_event_kind::close_requested, &answer});
    EXPECT_EQ(app.log, (log_lines{"find main", "hide", "prevent"}));
    EXPECT_FALSE(app.main.visible);

    // Emptied once, so the single comparison at the end covers all five events sent below.
    app.log.clear();
    for (run_event_kind kind : {run_event_kind::ready, run_event_kind::exit_requested, run_event_kind::exit}) {
        run_event event;
        event.kind = kind;
        on_run_event(app, event);
    }
    on_run_event(app, {run_event_kind::window_event, "main", window_event_kind::resized});
    on_run_event(app, {run_event_kind::window_event, "main", window_event_kind::focused});
    EXPECT_EQ(app.log, log_lines{});
}

// The fake's stop_program returns, so the handler's own returns are what keep prevent_close() from
// running. The exact sizes show this: two lines for a missing window (find, stop), three for a
// failed hide (find, hide, stop).
TEST(RunEvent, MissingWindowOrFailedHideStopsWithoutPreventing) {
    testing::fake_app missing;
    recording_close answer(missing.log);
    on_run_event(missing, {run_event_kind::window_event, "other", window_event_kind::close_requested, &answer});
    ASSERT_EQ(missing.log.size(), 2u);
    EXPECT_EQ(missing.log[0], "find other");
    EXPECT_TRUE(missing.log[1].starts_with("stop ")) << missing.log[1];

    testing::fake_app failing;
    failing.main.fail_requests = true;
    recording_close failing_answer(failing.log);
    on_run_event(failing, {run_event_kind::window_event, "main", window_event_kind::close_requested, &failing_answer});
    ASSERT_EQ(failing.log.size(), 3u);
    EXPECT_EQ(failing.log[1], "hide");
    EXPECT_TRUE(failing.log[2].starts_with("stop ")) << failing.log[2];
}

// Hands out handles 1, 2, 3 and so on from one counter shared by items and menus. Each creating
// call is logged before it may fail, and a failing one does not advance the counter.
class recording_tray final : public tray_facility {
public:
    std::variant<native_id, facility_error> create_menu_item(std::string_view id, std::string_view text,
                                                             bool enabled) override {
        log.push_back("item " + std::string(id) + " " + std::string(text) + (enabled ? " enabled" : " disabled"));
        // Nine characters cover "item " and a four-letter id, as in "item show", so fail_at can
        // pick one item without its text.
        if (fail_at == log.back().substr(0, 9)) return facility_error{"no item"};
        return ++last;
    }
    std::variant<native_id, facility_error> create_menu(std::span<const native_id> items) override {
        std::string line = "menu";
        for (native_id item : items) line.append(" ").append(std::to_string(item));
        log.push_back(line);
        if (fail_at == "menu") return facility_error{"no menu"};
        return ++last;
    }
    std::optional<rgba_image> default_window_icon() override {
        log.push_back("icon");
        if (!has_icon) return std::nullopt;
        return rgba_image{pixels, 128, 128};
    }
    std::optional<facility_error> build_tray(const tray_settings& settings) override {
        log.push_back("build " + settings.id + " menu " + std::to_string(settings.menu) + " " +
                      std::to_string(settings.image.pixels.size()) + " bytes");
        // Compares addresses, not contents: a copied pixel buffer adds a line and so breaks the
        // expected log.
        if (settings.image.pixels.data() != pixels.data()) log.push_back("image copied");
        if (fail_at == "build") return facility_error{"no tray"};
        return std::nullopt;
    }
    void release(native_id handle) override { log.push_back("release " + std::to_string(handle)); }

    log_lines log;
    std::string fail_at;
    bool has_icon = true;
    // 128 * 128 pixels at four bytes each make 65536, which fits the size returned with the icon.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(65536, 0x80);
    native_id last = 0;
};

// The items get handles 1 to 3 and the menu gets 4, the number build_tray must receive. The menu
// is released before its items, and all four go even though the tray was built.
TEST(CreateTray, BuildsTheThreeItemsMenuAndIconThenReleasesItsHandles) {
    testing::fake_app app;
    recording_tray tray;
    app.tray_port = &tray;
    EXPECT_FALSE(create_tray(app).has_value());
    EXPECT_EQ(tray.log, (log_lines{"item show 显示 enabled", "item hide 隐藏 enabled", "item quit 退出 enabled",
                                   "menu 1 2 3", "icon", "build tray menu 4 65536 bytes", "release 4", "release 1",
                                   "release 2", "release 3"}));
    EXPECT_EQ(app.log, log_lines{});
}

struct tray_failure {
    std::string fail_at;
    std::string error;
    log_lines tail;
};

TEST(CreateTray, TheFirstFailureIsReturnedAfterReleasingWhatWasMade) {
    const std::vector<tray_failure> cases{
        {"item show", "no item", {"item show 显示 enabled"}},
        {"item quit", "no item", {"item quit 退出 enabled", "release 1", "release 2"}},
        {"menu", "no menu", {"menu 1 2 3", "release 1", "release 2", "release 3"}},
        {"build", "no tray", {"build tray menu 4 65536 bytes", "release 4", "release 1", "release 2", "release 3"}},
    };
    for (const tray_failure& c : cases) {
        testing::fake_app app;
        recording_tray tray;
        tray.has_icon = c.fail_at == "build";  // item and menu errors win over a missing icon
        tray.fail_at = c.fail_at;
        app.tray_port = &tray;
        std::optional<facility_error> error = create_tray(app);
        ASSERT_TRUE(error.has_value()) << c.fail_at;
        EXPECT_EQ(error->text, c.error);
        // Takes as many lines from the end of the log as the case lists, so earlier steps need no
        // repeating. With "item quit" failing, only handles 1 and 2 exist, and just these are
        // released.
        log_lines tail(tray.log.end() - static_cast<long>(c.tail.size()), tray.log.end());
        EXPECT_EQ(tail, c.tail) << c.fail_at;
        EXPECT_EQ(app.log, log_lines{}) << c.fail_at;
    }
}

// The nine lines are three items, the menu, the icon request and four releases: the handles are
// given back although the program was told to stop.
TEST(CreateTray, AMissingWindowIconStopsTheProgramBeforeAnyTrayIsBuilt) {
    testing::fake_app app;
    recording_tray tray;
    tray.has_icon = false;
    app.tray_port = &tray;
    create_tray(app);
    EXPECT_EQ(tray.log.at(4), "icon");
    EXPECT_EQ(tray.log.size(), 5u + 4u);  // four releases, no build
    ASSERT_EQ(app.log.size(), 1u);
    EXPECT_TRUE(app.log[0].starts_with("stop ")) << app.log[0];
}

}  // namespace
}  // namespace qmvacc::frame
