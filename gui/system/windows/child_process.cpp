// Win32 implementation of starting a program with its output captured.
#include <windows.h>

#include <map>
#include <mutex>
#include <thread>

#include "system/child_process.h"
#include "system/windows/wide_text.h"
#include "system/windows_command_line.h"

namespace sys {
namespace {

os_error last_error() { return os_error{static_cast<int>(GetLastError())}; }

class handle {
public:
    handle() = default;
    explicit handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    handle(handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    handle& operator=(handle&& other) noexcept {
        reset();
        h_ = std::exchange(other.h_, nullptr);
        return *this;
    }
    ~handle() { reset(); }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// Environment names compare without regard to letter case.
std::wstring upper(std::wstring text) {
    if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// The inherited environment with `extra` added, sorted by name, as the
// double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::vector<environment_entry>& extra) {
    std::map<std::wstring, std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Hidden per-drive entries ("=C:=C:\dir") begin with their "=".
            const std::wstring_view name = text.substr(0, text.find(L'=', 1));
            entries[upper(std::wstring(name))] = text;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& added : extra) {
        const std::wstring name = to_wide(added.name);
        entries[upper(name)] = name + L"=" + to_wide(added.value);
    }
    std::wstring block;
    for (const auto& [name, entry] : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

void read_all(HANDLE pipe, std::string& sink) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// Inheritable handles exist only while this lock is held, so that a child
// started on another thread at the same time cannot inherit this child's
// pipe ends (and keep them open after this child has exited).
std::mutex inheritance_lock;

}  // namespace

os_result<captured_run> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<environment_entry>& extra) {
    std::wstring command_line = to_wide(quote_windows_argument(program));
    if (!args.empty()) command_line += L" " + to_wide(windows_command_line(args));
    std::wstring environment = environment_block(extra);

    handle out_read, err_read, process, thread;
    {
        const std::lock_guard lock(inheritance_lock);
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle out_write, err_write;
        if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
            !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
            return last_error();
        }
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
        handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
        if (!input) return last_error();

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.get();
        startup.hStdOutput = out_write.get();
        startup.hStdError = err_write.get();
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                            &info)) {
            return last_error();
        }
        process = handle(info.hProcess);
        thread = handle(info.hThread);
    }

    captured_run run;
    std::thread out_reader([&] { read_all(out_read.get(), run.standard_output); });
    read_all(err_read.get(), run.standard_error);
    out_reader.join();
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    run.exit_code = static_cast<int>(code);
    return run;
}

}  // namespace sys
