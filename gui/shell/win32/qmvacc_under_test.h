// qmvacc.exe as the Windows tests start it: copied with the stand-in WebView2
// loader into a fresh folder of its own (a folder is one installation, with
// the stand-in's files beside the program), started with its output in a
// file, and looked at through its windows.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/win32/unique_handle.h"
#include "system/windows/wide_text.h"
#include "system/windows_command_line.h"
#include "testing/fake_webview2/fake_webview2_files.h"

namespace qmvacc::win32::under_test {

namespace fs = std::filesystem;

// The copy PELORIN_QMVACC_EXE names (the one unpacked from the archive), else
// the build's, in gui/ above the test's folder (gui/shell/win32/).
inline fs::path built_program() {
    wchar_t installed[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"PELORIN_QMVACC_EXE", installed, MAX_PATH);
    if (length > 0 && length < MAX_PATH) return installed;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path().parent_path().parent_path() / L"qmvacc.exe";
}

// A program of the tests, built beside the test program.
inline fs::path test_program(std::wstring_view name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / name;
}

inline std::string utf8(const fs::path& path) { return sys::from_wide(path.native(), sys::unpaired_surrogates::replace); }

inline std::string read_file(const fs::path& path) {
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

// A fresh folder holding qmvacc.exe (or the program `from`, under that
// name) and, unless asked not to, the stand-in WebView2 loader. Each
// installation has a folder of its own, never one an earlier test used:
// under Wine a program's files can stay in use for a while after its end
// was reported, so that folder may not be emptied yet.
class installation {
public:
    installation(std::string_view name, bool with_loader = true, const fs::path& from = built_program())
        : folder_(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                               std::to_string(++made_))),
          fake_(folder_) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_);
        copied_ = fs::copy_file(from, program(), ignored) && (!with_loader || fake_.install_loader());
    }
    ~installation() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;
    bool ready() const { return copied_; }
    const fs::path& folder() const { return folder_; }
    fs::path program() const { return folder_ / L"qmvacc.exe"; }
    const webview2::fake::fake_webview2_folder& runtime() const { return fake_; }

private:
    static inline int made_ = 0;  // the tests make them on one thread
    fs::path folder_;
    webview2::fake::fake_webview2_folder fake_;
    bool copied_ = false;
};

class started_program {
public:
    started_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const fs::path& output) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        out_.reset(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out_.get();
        startup.hStdError = out_.get();
        std::wstring line = sys::to_wide(sys::windows_command_line(args));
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
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;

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

// The top-level window of that class that `process` owns, or null.
inline HWND window_of(DWORD process, const wchar_t* window_class) {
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

inline std::string message_box_text(HWND box) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    return sys::from_wide(text, sys::unpaired_surrogates::replace);
}

// The message box `process` shows, once it shows one with its text.
inline HWND message_box(DWORD process) {
    HWND box = nullptr;
    eventually([&] { return (box = window_of(process, L"#32770")) != nullptr && !message_box_text(box).empty(); });
    return box;
}

}  // namespace qmvacc::win32::under_test
