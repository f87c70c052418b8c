// qmvacc.exe itself: started twice, the second start hands over and ends
// with 0, past clients that hold every instance of the pipe but one; the
// running one prints the start's line, shows its window again,
// hides it on a close and hands "window.onExit()" to its page on "退出"
// (the stand-in runtime runs no script, so the program goes on).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "shell/win32/instance_pipe.h"
#include "shell/win32/pipe_client_under_test.h"
#include "shell/win32/qmvacc_under_test.h"

namespace qmvacc::win32 {
namespace {

using namespace under_test;

TEST(QmvaccProgram, ASecondStartHandsOverAndTheFirstShowsItsWindow) {
    const installation installed("qmvacc-program");
    ASSERT_TRUE(installed.ready());
    const fs::path& work = installed.folder();
    const fs::path elsewhere = work / L"工作 folder";
    fs::create_directories(elsewhere);
    const std::string program = utf8(installed.program());

    started_program first(installed.program(), {program}, work, work / "first.txt");
    ASSERT_TRUE(first.started());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = window_of(first.id(), L"PelorinWindow")) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    ASSERT_TRUE(eventually([&] { return window_of(first.id(), L"PelorinTray") != nullptr; }));

    // Closing only hides it.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
    EXPECT_EQ(first.exit_code(0), std::nullopt);

    // The running instance serves 17 instances of its pipe, one always left
    // free: of 17 clients that send nothing, the last one in makes the one
    // that has waited longest give way, and the real start, taking the
    // instance so freed, makes the next one give way in its turn.
    const auto names = names_for_this_user();
    ASSERT_TRUE(std::holds_alternative<instance_names>(names));
    std::vector<std::unique_ptr<watched_client>> idle;
    const auto let_go = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& client) { return client->let_go(); });
    };
    for (int i = 0; i < 17; ++i) idle.push_back(std::make_unique<watched_client>(std::get<instance_names>(names)));
    ASSERT_TRUE(eventually([&] { return let_go() >= 1; }));
    EXPECT_EQ(let_go(), 1);
    {
        started_program second(installed.program(), {program, "--flag", "中文 \"q\""}, elsewhere,
                               work / "second.txt");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.exit_code(30'000), 0u);
    }
    EXPECT_TRUE(eventually([&] { return let_go() >= 2; }));
    const std::string cwd = sys::from_wide(elsewhere.wstring(), sys::unpaired_surrogates::replace);
    std::string expected_line = "Pelorin, [\"";
    for (char c : program) expected_line += c == '\\' ? std::string("\\\\") : std::string(1, c);
    expected_line += "\", \"--flag\", \"中文 \\\"q\\\"\"], " + cwd + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(work / "first.txt").find(expected_line) != std::string::npos; }))
        << read_file(work / "first.txt");
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_EQ(read_file(work / "second.txt"), "");

    // "退出" prints its line and hands the page its exit; the stand-in runs
    // no script, so the program goes on.
    PostMessageW(window_of(first.id(), L"PelorinTray"), WM_COMMAND, 3, 0);
    EXPECT_TRUE(installed.runtime().wait_for_line("execute-script window.onExit()"));
    EXPECT_TRUE(read_file(work / "first.txt").ends_with("\nquit click\n")) << read_file(work / "first.txt");
    EXPECT_EQ(first.exit_code(0), std::nullopt);
    // Nothing of it asked what the runtime refuses.
    EXPECT_TRUE(installed.runtime().refusals().empty()) << installed.runtime().log();
}

TEST(QmvaccProgram, APipeMadeBeforeItsOwnStopsTheStartWith101) {
    auto names = names_for_this_user();
    ASSERT_TRUE(std::holds_alternative<instance_names>(names));
    // Whoever made it first would be sent every later start's arguments.
    unique_handle taken(CreateNamedPipeW(std::get<instance_names>(names).pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE, 1, 4096, 4096, 0, nullptr));
    ASSERT_NE(taken.get(), INVALID_HANDLE_VALUE);
    const fs::path work = fs::temp_directory_path() / ("qmvacc-taken-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(work);
    started_program refused(built_program(), {"qmvacc"}, work, work / "out.txt");
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.exit_code(30'000), 101u);
    EXPECT_EQ(read_file(work / "out.txt").rfind("error while running the application: cannot make the instance pipe: ", 0),
              0u)
        << read_file(work / "out.txt");
    EXPECT_EQ(window_of(refused.id(), L"PelorinWindow"), nullptr);
}

}  // namespace
}  // namespace qmvacc::win32
