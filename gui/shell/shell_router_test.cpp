// The router end to end without a window: page calls through the permission
// set to the plugin services and the program's own commands.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>
#include <sstream>

#include "command/dispatcher.h"
#include "commands/command_table.h"
#include "shell/app_context.h"
#include "shell/context_thread.h"
#include "shell/hooks.h"
#include "shell/shell_test_support.h"
#include "system/child_process.h"
#include "system/files.h"
#include "system/process.h"
#include "testing/command_test_support.h"

namespace qmvacc {
namespace {

class ShellRouter : public ::testing::Test {
protected:
    ShellRouter() {
        record_ = sys::join_path(scratch_.utf8(), "record.jsonl");
        set_environment("PELORIN_STANDIN_RECORD", record_);
    }
    // The environment belongs to the whole process, so the variable is removed again before the
    // next test.
    ~ShellRouter() override { set_environment("PELORIN_STANDIN_RECORD", std::nullopt); }

    // The stand-ins' lines, one JSON object per start.
    std::vector<json> records() {
        std::vector<json> out;
        // A file that cannot be read counts as no starts, which is what the refusal tests expect
        // to see.
        auto bytes = sys::read_file(record_);
        if (!bytes) return out;
        std::istringstream lines(*bytes);
        for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
        return out;
    }

    scratch_folder scratch_;
    std::string record_;
    app_context context_ = generate_app_context({});
    recording_window_port windows_;
    command_runtime runtime_;
    // Declared last because it keeps references to the three members above: they are built before
    // it and destroyed after it. It is optional so that a test can end the application and build
    // another on the same context.
    std::optional<shell_app> app_{std::in_place, context_, windows_, runtime_};
};

std::string program_folder() { return sys::folder_of(*sys::executable_path()); }

// Line ends as the C runtime writes them to a pipe.
#ifdef _WIN32
constexpr const char* eol = "\r\n";
#else
constexpr const char* eol = "\n";
#endif

TEST_F(ShellRouter, SysproxyRunsBesideTheProgramWithThePagesArgumentVector) {
    // Without the side programs there is nothing to start, so the test ends here without a
    // failure.
    if (!running_beside_side_programs()) return;
    // The last values are the ones that joining and re-splitting a command line tends to damage:
    // quotes with a space, an empty argument, and backslashes at the end. The vector must come
    // back element for element.
    const json args = {"set", "2", "127.0.0.1:11500", "localhost;127.*;10.*;192.168.*", "say \"hi\" \\", "", "a b\\"};
    const auto answer =
        call_page(*app_, "shell.execute", {{"program", "sysproxy"}, {"args", args}, {"sidecar", true}, {"encoding", "gbk"}});
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value;
    EXPECT_EQ(answer.value["code"], 0);
    // execute returns the output whole, so the line end is still there; the events of spawn carry
    // lines without it.
    EXPECT_EQ(answer.value["stdout"], std::string("代理") + eol) << "standard output decoded from GBK";
    EXPECT_EQ(answer.value["stderr"], std::string("warn") + eol);

    const auto started = records();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["program"], "sysproxy");
    EXPECT_EQ(started[0]["args"], args);
    // Compares the folders themselves and not their spelling, so a symbolic link or another way of
    // writing the path does not matter.
    EXPECT_TRUE(std::filesystem::equivalent(program_folder(), started[0]["cwd"].get<std::string>()))
        << "side programs run in the program's folder";
}

TEST_F(ShellRouter, FixedEntriesRunTheirProgramFromThePath) {
    const std::string old_path = sys::environment_variable("PATH").value_or("");
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    set_environment("PATH", sys::join_path(program_folder(), "standins") + separator + old_path);
    const auto answer = call_page(*app_, "shell.execute", {{"program", "kill-velbo"}, {"args", json::array()}, {"sidecar", false}});
    // Restored before the checks, because a failing ASSERT leaves the test at once and would keep
    // the changed path for later tests.
    set_environment("PATH", old_path);
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value;
    const auto started = records();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["program"], "taskkill");
    // The page sent no arguments; these come from the scope entry that "kill-velbo" names.
    EXPECT_EQ(started[0]["args"], json({"/f", "/im", "velbo.exe"}));
}

TEST_F(ShellRouter, ScopeRefusalsRunNothing) {
    if (!running_beside_side_programs()) return;  // a refused program would be there to run
    struct row {
        const char* command;
        json args;
    };
    // The first two rows swap the commands: velbo may be spawned but not executed, sysproxy the
    // reverse. The next three ask for names the scope does not allow. Then come a wrong sidecar
    // flag, arguments added to a fixed entry, an unknown encoding, and a string where a list of
    // arguments is needed. The last two are file: addresses, which neither shell.open nor
    // http.fetch accepts.
    const row rows[] = {
        {"shell.execute", {{"program", "velbo"}, {"args", json::array()}, {"sidecar", true}}},
        {"shell.spawn", {{"program", "sysproxy"}, {"args", json::array()}, {"sidecar", true}}},
        {"shell.execute", {{"program", "tasklist"}, {"args", json::array()}, {"sidecar", false}}},
        {"shell.spawn", {{"program", "velbo2"}, {"args", json::array()}, {"sidecar", true}}},
        {"shell.execute", {{"program", "sysproxy2"}, {"args", json::array()}, {"sidecar", true}}},
        {"shell.execute", {{"program", "sysproxy"}, {"args", json::array()}, {"sidecar", false}}},
        {"shell.execute", {{"program", "kill-velbo"}, {"args", {"/im", "explorer.exe"}}, {"sidecar", false}}},
        {"shell.execute", {{"program", "sysproxy"}, {"args", json::array()}, {"sidecar", true}, {"encoding", "no-such-charset"}}},
        {"shell.execute", {{"program", "sysproxy"}, {"args", "set 1"}, {"sidecar", true}}},
        {"shell.open", {{"path", "file:///C:/Windows/System32/calc.exe"}}},
        {"http.fetch", {{"url", "file:///etc/passwd"}}},
    };
    for (const auto& r : rows) {
        const auto answer = call_page(*app_, r.command, r.args);
        EXPECT_EQ(answer.kind, answer_kind::error) << r.command << " " << r.args;
    }
    EXPECT_TRUE(records().empty());
    // The loop only looks at the answer's kind. The exact texts show that each call was refused
    // for the intended reason and not for some other error.
    EXPECT_EQ(call_page(*app_, "shell.execute", rows[0].args).value, "program not allowed by the scope: velbo");
    EXPECT_EQ(call_page(*app_, "http.fetch", {{"url", "file:///etc/passwd"}}).value,
              "url not allowed on the configured scope: file:///etc/passwd");
    EXPECT_EQ(call_page(*app_, "shell.open", {{"path", "file:///C:/Windows/System32/calc.exe"}}).value,
              "target not allowed to be opened: file:///C:/Windows/System32/calc.exe");
}

TEST_F(ShellRouter, SpawnAnswersThePidAndReportsOutputAndEnd) {
    if (!running_beside_side_programs()) return;
    // Registered before the spawn, so that no output of the child can come ahead of its listener.
    auto listen = call_page(*app_, "event.listen", {{"event", "child-process"}, {"handler", 9}});
    ASSERT_EQ(listen.kind, answer_kind::result) << listen.value;
    const auto answer =
        call_page(*app_, "shell.spawn", {{"program", "velbo"}, {"args", {"-l", "11500"}}, {"sidecar", true}, {"encoding", "gbk"}});
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value;
    const auto pid = answer.value.get<std::uint32_t>();

    // One line of standard output, one of standard error and the end make three.
    const auto events = windows_.wait_for_deliveries(3);
    ASSERT_EQ(events.size(), 3u);
    std::vector<json> payloads;
    for (const auto& e : events) {
        EXPECT_EQ(e.label, "main");
        EXPECT_EQ(e.handler, 9u);
        payloads.push_back(json::parse(e.payload));
        EXPECT_EQ(payloads.back()["pid"], pid);
    }
    // The end has to be the last event, since the page may drop its state for the pid when it sees
    // it.
    EXPECT_EQ(payloads.back()["kind"], "terminated");
    EXPECT_EQ(payloads.back()["code"], 0);
    // Standard output and error arrive in either order, before the end.
    std::multiset<std::string> lines;
    // Leaves out the last payload, which is the "terminated" one and has no "line". With three
    // payloads the loop reads 0 and 1.
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i) lines.insert(payloads[i]["kind"].get<std::string>() + " " + payloads[i]["line"].get<std::string>());
    EXPECT_EQ(lines, (std::multiset<std::string>{"stderr warn", "stdout 代理"}));
    EXPECT_EQ(records().at(0)["args"], json({"-l", "11500"}));
}

TEST_F(ShellRouter, StoreRoundTripsThroughItsFile) {
    // XDG_DATA_HOME serves Linux and APPDATA Windows. Setting both puts the data folder into the
    // scratch folder without a platform branch, and away from the user's real settings.
    set_environment("XDG_DATA_HOME", scratch_.utf8());
    set_environment("APPDATA", scratch_.utf8());
    // No file exists yet, so this load must succeed with an empty store.
    const auto rid = call_page(*app_, "store.load", {{"path", ".settings.dat"}});
    ASSERT_EQ(rid.kind, answer_kind::result) << rid.value;
    const json prefs = {{"localPort", 11500}, {"globalProxyEnabled", false}, {"name", "加速"}};
    // The answer is the pair of value and presence. The flag tells a missing key, {null, false},
    // from a key whose stored value is null.
    EXPECT_EQ(call_page(*app_, "store.get", {{"rid", rid.value}, {"key", "local_prefs"}}).value, json({nullptr, false}));
    EXPECT_EQ(call_page(*app_, "store.set", {{"rid", rid.value}, {"key", "local_prefs"}, {"value", prefs}}).kind,
              answer_kind::result);
    // store.set changes only the values in memory; the file is written by this call.
    ASSERT_EQ(call_page(*app_, "store.save", {{"rid", rid.value}}).kind, answer_kind::result);

    const std::string file = sys::join_path(sys::join_path(scratch_.utf8(), "com.orlent.qmv"), ".settings.dat");
    // The keys of the store are the top-level members of the file's one JSON object.
    EXPECT_EQ(json::parse(*sys::read_file(file)), json({{"local_prefs", prefs}}));
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path())) {
        EXPECT_EQ(entry.path().filename(), ".settings.dat") << "no temporary file is left";
    }

    // A new program run reads what the last one saved.
    app_.reset();
    // The old application and its stores in memory are gone by now, so the value read below can
    // only have come from the file.
    app_.emplace(context_, windows_, runtime_);
    const auto again = call_page(*app_, "store.load", {{"path", ".settings.dat"}});
    EXPECT_EQ(call_page(*app_, "store.get", {{"rid", again.value}, {"key", "local_prefs"}}).value, json({prefs, true}));
    set_environment("XDG_DATA_HOME", std::nullopt);
    set_environment("APPDATA", std::nullopt);
}

// A save writes a new file and puts it in the old one's place: another name
// of the old file keeps the old content, and a save that fails part-way
// leaves the old file whole and no new file behind.
TEST_F(ShellRouter, StoreSaveReplacesTheFileOrLeavesItWhole) {
    set_environment("XDG_DATA_HOME", scratch_.utf8());
    set_environment("APPDATA", scratch_.utf8());
    const auto rid = call_page(*app_, "store.load", {{"path", ".settings.dat"}}).value;
    // Checks the set itself but returns the answer of the save, because one caller below expects
    // that save to fail.
    const auto save_value = [&](const json& value) {
        EXPECT_EQ(call_page(*app_, "store.set", {{"rid", rid}, {"key", "k"}, {"value", value}}).kind, answer_kind::result);
        return call_page(*app_, "store.save", {{"rid", rid}});
    };
    ASSERT_EQ(save_value("first").kind, answer_kind::result);
    const std::filesystem::path file = scratch_.path() / "com.orlent.qmv" / ".settings.dat";
    const std::filesystem::path other_name = scratch_.path() / "other-name.dat";
    // A hard link is a second name for the same file data. Writing in place would show through
    // both names, while putting a new file in place leaves this name on the old data.
    std::filesystem::create_hard_link(file, other_name);
    const std::string first = *sys::read_file(file.string());
    EXPECT_EQ(first, R"({"k":"first"})");

    ASSERT_EQ(save_value("second").kind, answer_kind::result);
    EXPECT_EQ(*sys::read_file(file.string()), R"({"k":"second"})");
    EXPECT_EQ(*sys::read_file(other_name.string()), first) << "the file was written in place";

#ifndef _WIN32
    // A file size limit stops the writing of a value larger than it part-way.
    const std::string second = *sys::read_file(file.string());
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error instead, which the save can then report.
    const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. The value of 65536 characters saved below cannot fit into 4096
    // bytes.
    const struct rlimit small = {4096, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = save_value(std::string(65536, 'x'));
    // Put back before the checks, so that the limit does not touch files the test run itself
    // writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);
    EXPECT_EQ(failed.kind, answer_kind::error);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("failed to save store file ")) << failed.value;
    EXPECT_EQ(*sys::read_file(file.string()), second);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    // The directory listing must hold the store alone: a partly written new file would appear as a
    // second name.
    EXPECT_EQ(left, std::vector<std::string>{".settings.dat"}) << "the new file is removed";
#endif
    set_environment("XDG_DATA_HOME", std::nullopt);
    set_environment("APPDATA", std::nullopt);
}

TEST_F(ShellRouter, DamagedStoreIsAnErrorAndStaysAsItWas) {
    set_environment("XDG_DATA_HOME", scratch_.utf8());
    set_environment("APPDATA", scratch_.utf8());
    const std::string file = sys::join_path(sys::join_path(scratch_.utf8(), "com.orlent.qmv"), ".settings.dat");
    // The call returns an error when it fails, so false means that the file was written. The text
    // is JSON cut off in the middle of an object.
    ASSERT_FALSE(sys::write_file_atomically(file, "{\"local_prefs\": {\"a\""));
    const auto answer = call_page(*app_, "store.load", {{"path", ".settings.dat"}});
    EXPECT_EQ(answer.kind, answer_kind::error);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("store file .settings.dat is damaged: ")) << answer.value;
    // Loading must not repair or empty the file, so that its content can still be recovered by
    // hand.
    EXPECT_EQ(*sys::read_file(file), "{\"local_prefs\": {\"a\"");
    // Only a plain file name of the data folder: nothing that names another
    // folder, a drive or the folder itself, and no NUL that would end the name early.
    using namespace std::string_literals;
    // The s suffix keeps the full length of the last name. Built from a plain character pointer it
    // would stop at the NUL and become ".settings.dat", a valid name. Backslash and drive forms
    // are refused on every platform, not just on Windows.
    for (const std::string& path : {"../x.dat"s, "/etc/passwd"s, "a/b.dat"s, "C:\\x.dat"s, "a\\b.dat"s, "C:x.dat"s, ""s,
                                    "."s, ".."s, ".settings.dat\0x"s}) {
        const auto refused = call_page(*app_, "store.load", {{"path", path}});
        EXPECT_EQ(refused.kind, answer_kind::error) << path;
        EXPECT_TRUE(refused.value.get<std::string>().starts_with("store path must be a file name of the data folder: "))
            << refused.value;
    }
    set_environment("XDG_DATA_HOME", std::nullopt);
    set_environment("APPDATA", std::nullopt);
}

TEST_F(ShellRouter, PermissionsAndUnknownCommands) {
    const json load = {{"path", ".settings.dat"}};
    // The same command and arguments work from "main" in the store tests; only the window, and
    // then the origin, differ here.
    EXPECT_EQ(call_page(*app_, "store.load", load, "second").value, "store.load not allowed on window second");
    EXPECT_EQ(call_page(*app_, "store.load", load, "main", call_origin::outside).value,
              "store.load not allowed for content from outside the program");
    // These two names are recognised as plugin commands, so they are refused by the router and
    // never reach the "not found" answer of the program's own handler.
    EXPECT_EQ(call_page(*app_, "window.set_size", json::object()).value, "window.set_size not allowed by the permission set");
    EXPECT_EQ(call_page(*app_, "shell.kill", json::object()).value, "shell.kill not allowed by the permission set");
    // Past the permission check the plugin services give their own answer. For http.fetch the
    // address is checked first: a file: address gets the scope error instead of this text.
    EXPECT_EQ(call_page(*app_, "menu.new", json::object()).value, "menu.new is not available in this build");
    EXPECT_EQ(call_page(*app_, "http.fetch", {{"url", "https://example.com/"}}).value,
              "http.fetch is not available in this build");
    // A name that belongs to no plugin goes to the program's command handler, which does not know
    // it either.
    EXPECT_EQ(call_page(*app_, "no_such_command", json::object()).value, "Command no_such_command not found");
    EXPECT_EQ(call_page(*app_, "store.get", {{"key", "x"}}).value,
              "invalid args `rid` for command `store.get`: command store.get missing required key rid");
}

TEST_F(ShellRouter, OwnCommandsReachTheDispatcherFromAnyWindow) {
    // The window "other" and outside content would both be refused for a plugin command. For the
    // program's own commands the router passes the call on regardless of the two.
    const auto answer = call_page(*app_, "get_exe_path", json::object(), "other", call_origin::outside);
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value;
    EXPECT_EQ(answer.value, *sys::executable_path());
    // The dispatcher's own answer: its result once the command is registered,
    // the shell's "not found" while it is not.
    const auto commands = app_commands();
    const bool registered = std::any_of(commands.begin(), commands.end(),
                                        [](const command_entry& e) { return e.name == "get_sign_salt"; });
    const auto salt = call_page(*app_, "get_sign_salt", json::object());
    if (registered) {
        EXPECT_EQ(salt.kind, answer_kind::result) << salt.value;
    } else {
        EXPECT_EQ(salt.value, "Command get_sign_salt not found");
    }
}

TEST_F(ShellRouter, EventsReachTheirListenersOnly) {
    const auto first = call_page(*app_, "event.listen", {{"event", "ping"}, {"handler", 1}});
    call_page(*app_, "event.listen", {{"event", "other"}, {"handler", 2}});
    EXPECT_EQ(call_page(*app_, "event.emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).kind, answer_kind::result);
    // Another event's name, or another window, reaches no listener.
    EXPECT_EQ(call_page(*app_, "event.unlisten", {{"event", "other"}, {"id", first.value}}).kind, answer_kind::result);
    EXPECT_EQ(call_page(*app_, "event.emit_to", {{"target", "second"}, {"event", "ping"}, {"payload", 2}}).kind,
              answer_kind::result);
    // Still delivered, because the earlier unlisten gave the right id under the wrong event name
    // and so removed nothing.
    EXPECT_EQ(call_page(*app_, "event.emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 3}}).kind,
              answer_kind::result);
    EXPECT_EQ(call_page(*app_, "event.unlisten", {{"event", "ping"}, {"id", first.value}}).kind, answer_kind::result);
    call_page(*app_, "event.emit", {{"event", "ping"}, {"payload", 4}});
    // A space, a dot, an exclamation mark and an empty name are refused. "ping\n" shows that a
    // valid start is not enough: the whole name is checked.
    for (const char* bad : {"bad name!", "", "a.b", "ping\n"}) {
        EXPECT_EQ(call_page(*app_, "event.emit", {{"event", bad}, {"payload", 5}}).kind, answer_kind::error) << bad;
        EXPECT_EQ(call_page(*app_, "event.listen", {{"event", bad}, {"handler", 6}}).kind, answer_kind::error) << bad;
    }
    // Of the payloads sent, only {"n":1} and 3 arrive: 2 went to another window, 4 came after the
    // listener was removed, and 5 was sent under refused names.
    const auto delivered = windows_.wait_for_deliveries(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].handler, 1u);
    EXPECT_EQ(delivered[0].payload, R"({"n":1})");
    EXPECT_EQ(delivered[1].payload, "3");
}

// A page loaded anew numbers its listeners from 1 again: each delivery names
// the document that registered its listener, which the page checks.
TEST_F(ShellRouter, AnEventIsAddressedToTheDocumentThatRegisteredEachListener) {
    // Window, event and handler number are the same for both listeners, so the document tag is all
    // that tells their deliveries apart.
    const json listen{{"event", "ping"}, {"handler", 1}};
    call_page(*app_, "event.listen", listen, "main", call_origin::own_content, "earlier");
    call_page(*app_, "event.listen", listen, "main", call_origin::own_content, "later");
    call_page(*app_, "event.emit", {{"event", "ping"}, {"payload", 1}});
    const auto delivered = windows_.wait_for_deliveries(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].document, "earlier");
    EXPECT_EQ(delivered[1].document, "later");
    for (const auto& d : delivered) EXPECT_EQ(d.handler, 1u) << d.document;
}

TEST_F(ShellRouter, SetUpHookBuildsTheTrayAndPassesItsErrorOn) {
    // An empty result means success; a value carries the error.
    EXPECT_FALSE(on_app_setup(*app_));
    windows_.tray_error = "failed to create the tray icon";
    const auto error = on_app_setup(*app_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "failed to create the tray icon");
    // One "tray" for each call: the failing attempt is recorded too.
    EXPECT_EQ(windows_.steps(), (std::vector<std::string>{"tray", "tray"}));
}

TEST_F(ShellRouter, SecondInstanceWritesTheLineEmitsThenShows) {
    call_page(*app_, "event.listen", {{"event", "single-instance"}, {"handler", 4}});
    ::testing::internal::CaptureStdout();
    on_second_instance(*app_, {"C:\\Apps\\qmvacc.exe", "qmvacc://x"}, "C:\\Work");
    // The arguments are printed as a quoted list with doubled backslashes, the folder as it is. In
    // the event's JSON below, both are escaped.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Pelorin, [\"C:\\\\Apps\\\\qmvacc.exe\", \"qmvacc://x\"], C:\\Work\n");
    // The event goes out before the window is shown.
    EXPECT_EQ(windows_.steps(), (std::vector<std::string>{"event single-instance", "show main"}));
    EXPECT_EQ(windows_.wait_for_deliveries(1)[0].payload, R"({"args":["C:\\Apps\\qmvacc.exe","qmvacc://x"],"cwd":"C:\\Work"})");

    windows_.has_main_window = false;  // nothing else happens, and nothing fails
    ::testing::internal::CaptureStdout();
    on_second_instance(*app_, {}, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Pelorin, [], \n");
    // The event is delivered even without a main window. The port returns its deliveries from the
    // start of the test, so the second call's is at index 1.
    EXPECT_EQ(windows_.wait_for_deliveries(2)[1].payload, R"({"args":[],"cwd":""})");
}

TEST(AppContext, BuiltOnItsOwnThread) {
    system_thread_starter<app_context> threads;
    auto built = threads.run_and_join(frame::context_thread_name, frame::context_thread_stack, [] {
        return std::optional<app_context>(context_thread_body(embedded_web_assets()));
    });
    // Holding the context, and not the variant's other case, shows that the thread ran and its
    // body returned a value.
    ASSERT_TRUE(std::holds_alternative<app_context>(built));
    const auto& context = std::get<app_context>(built);
    EXPECT_EQ(context.package.name, "Pelorin");
    EXPECT_EQ(context.package.version, (semantic_version{2, 2, 1, "", ""}));
    EXPECT_EQ(context.package.description, "Pelorin");
    // The exact count makes an added or dropped permission show up here.
    EXPECT_EQ(context.permissions.entries.size(), 142u);
    for (const auto& e : context.permissions.entries) {
        // This is what makes the router refuse plugin commands from the window "second" and from
        // outside content.
        EXPECT_EQ(e.window_pattern, "main");
        EXPECT_TRUE(e.own_content_only);
    }
    EXPECT_EQ(context.scopes.size(), 7u);
    EXPECT_EQ(context.default_window_icon.size(), 65536u);
    const web_asset* index = context.assets.find("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime_type, "text/html");
    // Assets are found by their path with the leading slash; the lookup does not add one.
    EXPECT_FALSE(context.assets.find("index.html"));
}

// Both commands end the process that runs them, so each is routed in a separate probe program. The
// probe returns 2 for a wrong argument count and 3 when the call did not end it, so the expected 0
// and 7 can be told from both.
TEST(ProgramEnd, ProcessExitAndSafeQuitEndTheProgramThroughTheRouter) {
    const std::string probe = sys::side_program_path("shell_route_probe");
    struct row {
        const char* command;
        const char* args;
        int code;
    };
    for (const row r : {row{"safe_quit", "{}", 0}, row{"process.exit", R"({"code":7})", 7}}) {
        const auto done = sys::run_program({probe, {r.command, r.args}, {}, {}});
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(done->exit.code, r.code) << r.command << ": " << done->err;
        EXPECT_EQ(done->out, std::string("routed") + eol) << "standard output is flushed before the end";
    }
}

}  // namespace
}  // namespace qmvacc
