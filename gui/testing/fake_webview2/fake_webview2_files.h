// The tests' side of the stand-in WebView2 runtime: a folder holding a copy
// of its WebView2Loader.dll (beside the qmvacc.exe under test, or loaded by
// the test itself) or of its runtime's EmbeddedBrowserWebView.dll (in a
// runtime's EBWebView\x64 folder), and the files through which the test
// drives it and reads what the host did (fake_webview2_protocol.h).
//
// Commands are read only once the process has made its first environment
// (a call of the loader that is refused, or fails with no runtime, starts
// nothing), from the file's end at that moment: append them after the
// environment's completion.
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

#include "testing/fake_webview2/fake_webview2_protocol.h"

namespace qmvacc::webview2::fake {

// The stand-in's DLL `file` as built: gui/testing/fake_webview2/ of the build
// folder that holds the running test program somewhere below it.
inline std::filesystem::path built_fake(std::string_view file) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path relative = std::filesystem::path("gui") / "testing" / "fake_webview2" / file;
    for (std::filesystem::path folder = std::filesystem::path(self).parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / relative)) return folder / relative;
    }
    return {};
}

class fake_webview2_folder {
public:
    explicit fake_webview2_folder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& path() const { return folder_; }
    std::filesystem::path loader() const { return folder_ / loader_file; }
    std::filesystem::path runtime_dll() const { return folder_ / runtime_file; }

    // Copies the built stand-in into the folder, as the loader or as the
    // runtime's DLL; false when it is not built.
    bool install_loader() const { return install(loader_file); }
    bool install_runtime() const { return install(runtime_file); }

    // One of the modes modes.h lists (no-runtime, busy controller 2 busy...);
    // "" for none.
    void set_mode(std::string_view word) const { write(mode_file, word); }

    // One command, appended in a single write so that the stand-in never
    // sees half of it.
    void command(std::string_view line) const {
        const std::string text = std::string(line) + "\n";
        HANDLE file = CreateFileW((folder_ / commands_file).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
    }

    std::string log() const { return read(log_file); }
    // The complete lines of the log (one being written is left for later).
    std::vector<std::string> log_lines() const {
        const std::string text = log();
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    // The complete log lines from line `from` on (counted from 0) that start with `start`.
    std::vector<std::string> lines_starting(std::string_view start, std::size_t from = 0) const {
        const std::vector<std::string> lines = log_lines();
        std::vector<std::string> found;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].starts_with(start)) found.push_back(lines[i]);
        }
        return found;
    }

    // The refused calls logged from line `from` on: a host that meets none
    // asks nothing the runtime refuses.
    std::vector<std::string> refusals(std::size_t from = 0) const { return lines_starting(refusal_prefix, from); }

    // The first log line from line `from` on (counted from 0) that starts
    // with `start`, waited for up to `limit`; nothing when none came.
    std::optional<std::string> wait_for_line_starting(std::string_view start, std::size_t from = 0,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return wait_for(limit, [&](std::string_view line) { return line.starts_with(start); }, from);
    }
    // Whether the log line `whole` came from line `from` on, within `limit`.
    bool wait_for_line(std::string_view whole, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return wait_for(limit, [&](std::string_view line) { return line == whole; }, from).has_value();
    }

    // What the host added with AddScriptToExecuteOnDocumentCreated (n from 1).
    std::string script(int n) const { return read(script_file(n)); }
    // The body of the n-th response that had one (n from 1).
    std::string response_body(int n) const { return read(response_body_file(n)); }

private:
    bool install(std::string_view file) const {
        const std::filesystem::path built = built_fake(file);
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        return !built.empty() && std::filesystem::copy_file(built, folder_ / file,
                                                            std::filesystem::copy_options::overwrite_existing, error);
    }

    template <class Match>
    std::optional<std::string> wait_for(std::chrono::milliseconds limit, Match matches, std::size_t from) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const std::vector<std::string> lines = log_lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (matches(lines[i])) return lines[i];
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string read(std::string_view name) const {
        std::ifstream in(folder_ / name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    void write(std::string_view name, std::string_view bytes) const {
        std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path folder_;
};

// The one folder from which a test program loads the stand-in into its own
// process: a process holds one copy of the loader at most.
inline const fake_webview2_folder& in_process_folder() {
    static const fake_webview2_folder folder = [] {
        fake_webview2_folder made(std::filesystem::temp_directory_path() /
                                  ("fake-webview2-" + std::to_string(GetCurrentProcessId())));
        made.install_loader();
        return made;
    }();
    return folder;
}

// The same for the stand-in's runtime DLL, whose calls a test makes only to
// be refused: the environments and page of the process are the loader's.
inline const fake_webview2_folder& in_process_runtime_folder() {
    static const fake_webview2_folder folder = [] {
        fake_webview2_folder made(std::filesystem::temp_directory_path() /
                                  ("fake-webview2-runtime-" + std::to_string(GetCurrentProcessId())));
        made.install_runtime();
        return made;
    }();
    return folder;
}

}  // namespace qmvacc::webview2::fake
