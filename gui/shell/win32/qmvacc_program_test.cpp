// qmvacc.exe itself: started twice, the second start hands over and ends
// with 0; the running one prints the start's line, shows its window again,
// hides it on a close and keeps running after "退出" (it has no page).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/win32/instance_pipe.h"
#include "system/windows/wide_text.h"
#include "system/windows_command_line.h"

namespace qmvacc::win32 {
namespace {

namespace fs = std::filesystem;

// The copy PELORIN_QMVACC_EXE names (the one unpacked from the archive), else
// the build's, in gui/ above the test's folder (gui/shell/win32/).
fs::path program_path() {
    wchar_t installed[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"PELORIN_QMVACC_EXE", installed, MAX_PATH);
    if (length > 0 && length < MAX_PATH) return installed;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path().parent_path().parent_path() / L"qmvacc.exe";
}

class started_program {
public:
    started_program(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& output) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        out_.reset(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out_.get();
        startup.hStdError = out_.get();
        std::wstring line = sys::to_wide(sys::windows_command_line(args));
        const std::wstring program = program_path().wstring();
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup,
                           &info_)) {
            CloseHandle(info_.hThread);
        }
    }
    ~started_program() {
        if (info_.hProcess == nullptr) return;
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 9);
        WaitForSingleObject(info_.hProcess, 10'000);
        CloseHandle(info_.hProcess);
    }
    bool started() const { return info_.hProcess != nullptr; }
    // The exit code, or nothing while it still runs after `ms`.
    std::optional<DWORD> exit_code(DWORD ms) const {
        if (WaitForSingleObject(info_.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }
    DWORD id() const { return info_.dwProcessId; }

private:
    unique_handle out_;
    PROCESS_INFORMATION info_{};
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `done` for up to 30 s.
template <class Check>
bool eventually(Check done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

HWND window_of(DWORD process, const wchar_t* window_class) {
    struct search {
        DWORD process;
        const wchar_t* window_class;
        HWND found;
    } wanted{process, window_class, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<search*>(data);
            DWORD owner = 0;
            wchar_t name[64] = {};
            GetWindowThreadProcessId(hwnd, &owner);
            GetClassNameW(hwnd, name, 64);
            if (owner != s.process || std::wstring_view(name) != s.window_class) return TRUE;
            s.found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&wanted));
    return wanted.found;
}

TEST(QmvaccProgram, ASecondStartHandsOverAndTheFirstShowsItsWindow) {
    const fs::path work = fs::temp_directory_path() / ("qmvacc-program-" + std::to_string(GetCurrentProcessId()));
    const fs::path elsewhere = work / L"工作 folder";
    fs::create_directories(elsewhere);
    const std::string program = sys::from_wide(program_path().wstring(), sys::unpaired_surrogates::replace);

    started_program first({program}, work, work / "first.txt");
    ASSERT_TRUE(first.started());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = window_of(first.id(), L"PelorinWindow")) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    ASSERT_TRUE(eventually([&] { return window_of(first.id(), L"PelorinTray") != nullptr; }));

    // Closing only hides it.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
    EXPECT_EQ(first.exit_code(0), std::nullopt);

    {
        started_program second({program, "--flag", "中文 \"q\""}, elsewhere, work / "second.txt");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.exit_code(30'000), 0u);
    }
    const std::string cwd = sys::from_wide(elsewhere.wstring(), sys::unpaired_surrogates::replace);
    std::string expected_line = "Pelorin, [\"";
    for (char c : program) expected_line += c == '\\' ? std::string("\\\\") : std::string(1, c);
    expected_line += "\", \"--flag\", \"中文 \\\"q\\\"\"], " + cwd + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(work / "first.txt").find(expected_line) != std::string::npos; }))
        << read_file(work / "first.txt");
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_EQ(read_file(work / "second.txt"), "");

    // "退出" prints its line; with no page to run window.onExit the program goes on.
    PostMessageW(window_of(first.id(), L"PelorinTray"), WM_COMMAND, 3, 0);
    EXPECT_TRUE(eventually([&] { return read_file(work / "first.txt").ends_with("\nquit click\n"); }))
        << read_file(work / "first.txt");
    EXPECT_EQ(first.exit_code(500), std::nullopt);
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
    started_program refused({"qmvacc"}, work, work / "out.txt");
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.exit_code(30'000), 101u);
    EXPECT_EQ(read_file(work / "out.txt").rfind("error while running the application: cannot make the instance pipe: ", 0),
              0u)
        << read_file(work / "out.txt");
    EXPECT_EQ(window_of(refused.id(), L"PelorinWindow"), nullptr);
}

}  // namespace
}  // namespace qmvacc::win32
