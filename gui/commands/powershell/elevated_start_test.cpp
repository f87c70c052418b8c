#include "commands/powershell/elevated_start.h"

#include <gtest/gtest.h>

#include <regex>

#include "system/files.h"
#include "system/process.h"
#include "testing/command_test_support.h"
#include "testing/powershell_tree.h"

namespace qmvacc {
namespace {

command_answer run_admin(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& cwd = std::nullopt) {
    command_runtime runtime;
    json call{{"program", program}, {"args", args}};
    if (cwd) call["cwd"] = *cwd;
    return run_command(runtime, "run_admin_command", call);
}

TEST(ElevatedStart, ArgumentsArriveUnchanged) {
    const powershell_tree tree;
    const std::string folder = tree.apps() + sys::path_separator + "工作 dir";
    std::filesystem::create_directories(fs_path(folder));
    const std::string program = tree.program(std::string("工作 dir") + sys::path_separator + "目标 'target'.exe");
    const std::vector<std::string> args = {
        "it's",   "\xe2\x80\x98" "curly" "\xe2\x80\x99 \xe2\x80\x9a\xe2\x80\x9b",
        "say \"hi\"", "two  words", "$HOME `date` ; exit 1", "中文 参数", "", "back\\slash\\", "a\\\"b", "'",
    };
    // Relative to the working folder, which the program also starts in.
    const auto answer = run_admin("目标 'target'.exe", args, folder);
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
    const auto report = tree.wait_for_argv_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, args);
    EXPECT_EQ(*sys::canonical_path(report->cwd), *sys::canonical_path(folder));
    EXPECT_EQ(answer.value.dump(), json({{"pid", std::stoul(report->pid)}, {"process_name", "目标 'target'.exe"}}).dump());
    EXPECT_TRUE(tree.seen().starts_with("launcher " + program + "|")) << tree.seen();
    EXPECT_TRUE(tree.seen().ends_with("|" + folder + "\n")) << tree.seen();
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
}

TEST(ElevatedStart, TheSystemsProgramNamedTheWindowsWayIsStartedFromUnderTheRoot) {
    const powershell_tree tree;
    const std::string program = tree.system_program("taskkill.exe");
    // As the page names it: the system root, then "\System32\taskkill.exe";
    // no working folder, so nothing depends on the current one.
    const auto answer = run_admin(tree.root() + "\\System32\\taskkill.exe", {"/im", "vq_bridge_cli.exe"});
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
    const auto report = tree.wait_for_argv_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{"/im", "vq_bridge_cli.exe"}));
    EXPECT_EQ(answer.value["process_name"], "taskkill.exe");
    EXPECT_TRUE(tree.seen().starts_with("launcher " + program + "|")) << tree.seen();
}

TEST(ElevatedStart, PidParsing) {
    struct pid_case {
        std::string text;
        std::variant<std::uint32_t, std::string> parsed;
    };
    const pid_case cases[] = {
        {"123", 123u},
        {"+123", 123u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"004294967295", 4294967295u},
        {"4294967296", "number too large to fit in target type"},
        {"99999999999x", "number too large to fit in target type"},
        {"-5", "invalid digit found in string"},
        {"-0", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {"12 3", "invalid digit found in string"},
        {"1x99999999999", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.parsed) << c.text;
}

#ifndef _WIN32
std::string error_of(const std::string& program, const std::vector<std::string>& args = {}) {
    return error_text_of(run_admin(program, args));
}

TEST(ElevatedStart, Answers) {
    const powershell_tree tree;
    const auto entry = [](std::uint32_t pid, const char* name) {
        return json{{"pid", pid}, {"process_name", name}}.dump();
    };
    const auto answer_text = [&](const std::string& name) {
        const auto answer = run_admin(tree.file(name), {"--flag"});
        return answer.kind == answer_kind::result ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    };
    EXPECT_EQ(answer_text("pid_plus.exe"), entry(123, "pid_plus.exe"));
    EXPECT_EQ(answer_text("noisy.exe"), entry(77, "noisy.exe"));  // an id beats PowerShell's failure
    EXPECT_EQ(answer_text("pid_minus.exe"), "error: Failed to parse spawned process pid: invalid digit found in string");
    EXPECT_EQ(answer_text("pid_big.exe"), "error: Failed to parse spawned process pid: number too large to fit in target type");
    EXPECT_EQ(answer_text("pid_empty.exe"), "error: Failed to parse spawned process pid: cannot parse integer from empty string");
    EXPECT_EQ(answer_text("error0.exe"),
              "error: Failed to start elevated process: This command cannot be run due to the error: Access is denied.");
    EXPECT_EQ(answer_text("errlatin1.exe"), "error: Failed to start elevated process: Unknown elevated execution error");
    EXPECT_EQ(answer_text("noisyerr.exe"), "error: Failed to execute PowerShell script (exit=2): boom | stdout=out");
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});

    // A handler that wrote its message and exited with 1: the recorded failure wins.
    const std::string refused = answer_text("refuse.exe");
    EXPECT_TRUE(std::regex_match(refused, std::regex("error: Failed to execute PowerShell script \\(exit=1\\), script=" +
                                                     tree.temp() + "/admin-run-as-admin-" +
                                                     std::to_string(sys::current_process_id()) + "-[0-9]+\\.ps1")))
        << refused;
    const std::string unreadable = answer_text("outdir.exe");
    EXPECT_TRUE(std::regex_match(unreadable, std::regex("error: Failed to read " + tree.temp() +
                                                        "/admin-run-as-admin-[0-9]+-[0-9]+\\.out: " +
                                                        std::regex_replace(sys::os_error{EISDIR}.text(),
                                                                           std::regex("[()]"), "\\$&"))))
        << unreadable;
}

TEST(ElevatedStart, CheckedBeforePowerShellRuns) {
    const powershell_tree tree;
    const std::string missing = tree.apps() + "/missing.exe";
    EXPECT_EQ(error_of(missing), "Cannot access EXE file: " + missing);

    set_environment("TMPDIR", tree.temp() + "/missing");
    const std::string unwritable = error_of(tree.file("pid_plus.exe"));
    EXPECT_TRUE(std::regex_match(unwritable, std::regex("Failed to write PowerShell script " + tree.temp() +
                                                        "/missing/admin-run-as-admin-[0-9]+-[0-9]+\\.ps1: No such .*")))
        << unwritable;

    set_environment("SystemRoot", std::nullopt);
    EXPECT_EQ(error_of(tree.file("a.exe")), "Cannot resolve SystemRoot");
    set_environment_not_unicode("SystemRoot");
    EXPECT_EQ(error_of(tree.file("a.exe")), "Cannot resolve SystemRoot");
    set_environment("SystemRoot", tree.apps());
    EXPECT_EQ(error_of(tree.file("a.exe")), "Cannot find PowerShell path from system directories");
}

TEST(ElevatedStart, OnlyTheSystemRootsTwoCopiesAreLookedAt) {
    const powershell_tree wow(powershell_tree::placement::syswow64);
    EXPECT_EQ(run_admin(wow.file("pid_plus.exe"), {}).value, (json{{"pid", 123}, {"process_name", "pid_plus.exe"}}));
    const powershell_tree none(powershell_tree::placement::none);
    EXPECT_EQ(error_of(none.file("pid_plus.exe")), "Cannot find PowerShell path from system directories");
}

TEST(ElevatedStart, RelativeProgramWithoutFolderIsTakenFromTheCurrentOne) {
    const powershell_tree tree;
    tree.file("pid_plus.exe");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(fs_path(tree.apps()));
    EXPECT_EQ(run_admin("pid_plus.exe", {}).value, (json{{"pid", 123}, {"process_name", "pid_plus.exe"}}));
    std::filesystem::current_path(saved);
}

// A clock of the test's own for the wait for the id: each pause moves it on
// by the pause at once, and `at_pause` sees how long the wait has lasted.
class test_pid_clock {
public:
    test_pid_clock() : clock_{[this] { return now_; }, [this](std::chrono::milliseconds pause) {
                                  pauses.push_back(pause);
                                  now_ += pause;
                                  if (at_pause) at_pause(now_ - start_);
                              }} {
        set_pid_wait_clock(&clock_);
    }
    ~test_pid_clock() { set_pid_wait_clock(nullptr); }
    test_pid_clock(const test_pid_clock&) = delete;
    test_pid_clock& operator=(const test_pid_clock&) = delete;

    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(std::chrono::steady_clock::duration waited)> at_pause;

private:
    const std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point now_{};
    pid_wait_clock clock_;
};

using namespace std::chrono_literals;

// 150 pauses of 100 ms: the wait looks at the result files at 0 s, 0.1 s, ...,
// 14.9 s and gives up when 15 s have passed.
const std::vector<std::chrono::milliseconds> full_wait(150, 100ms);

TEST(ElevatedStart, SilenceTimesOutAfterFifteenSeconds) {
    const powershell_tree tree;
    const test_pid_clock clock;
    EXPECT_EQ(error_of(tree.file("silent0.exe")), "Timed out waiting for elevated process pid");
    EXPECT_EQ(clock.pauses, full_wait);
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
}

TEST(ElevatedStart, RecordedFailureBeatsTheTimeOut) {
    const powershell_tree tree;
    const test_pid_clock clock;
    const std::string error = error_of(tree.file("silent1.exe"));
    EXPECT_TRUE(error.starts_with("Failed to execute PowerShell script (exit=1), script=")) << error;
    EXPECT_EQ(clock.pauses, full_wait);
}

TEST(ElevatedStart, PowerShellThatCannotStartStillWaitsFifteenSeconds) {
    const powershell_tree tree(powershell_tree::placement::none);
    const std::string powershell = tree.powershell_in("System32");
    std::filesystem::create_directories(fs_path(powershell).parent_path());
    (void)sys::output_file::create(powershell);  // there, but not a program
    const test_pid_clock clock;
    EXPECT_EQ(error_of(tree.file("pid_plus.exe")), "Failed to execute PowerShell script: " + sys::os_error{EACCES}.text());
    EXPECT_EQ(clock.pauses, full_wait);
}

// The id comes while the command waits: taken on the last look before 15 s,
// too late when the 15 s are up.
TEST(ElevatedStart, AnIdTakesUntilTheFifteenSecondsAreUp) {
    struct row {
        std::chrono::milliseconds arrives;
        const char* answer;
    };
    for (const row r : {row{14900ms, R"({"pid":4321,"process_name":"late.exe"})"},
                        row{15000ms, "error: Timed out waiting for elevated process pid"}}) {
        const powershell_tree tree;
        test_pid_clock clock;
        clock.at_pause = [&](std::chrono::steady_clock::duration waited) {
            if (waited != r.arrives) return;
            for (const auto& entry : std::filesystem::directory_iterator(fs_path(tree.temp()))) {
                const auto path = entry.path();
                if (path.extension() == ".late") std::filesystem::rename(path, std::filesystem::path(path).replace_extension());
            }
        };
        const auto answer = run_admin(tree.file("late.exe"), {});
        EXPECT_EQ(answer.kind == answer_kind::result ? answer.value.dump() : "error: " + answer.value.get<std::string>(),
                  r.answer)
            << r.arrives.count() << " ms";
        EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
    }
}
#endif

}  // namespace
}  // namespace qmvacc
