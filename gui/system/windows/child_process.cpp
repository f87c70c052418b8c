// Win32 children: CreateProcessW with a quoted command line, no console
// window, and pipes for both output streams that only the child inherits.
#include <windows.h>

#include <map>
#include <memory>
#include <vector>
#include <thread>

#include "system/child_process.h"
#include "system/windows_command_line.h"
#include "system/files.h"
#include "system/process.h"
#include "system/windows/last_error.h"
#include "system/windows/wide_text.h"

namespace sys {
namespace {

class handle {
public:
    handle() = default;
    explicit handle(HANDLE h) : h_(h) {}
    handle(handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    handle& operator=(handle&& o) noexcept {
        reset();
        h_ = std::exchange(o.h_, nullptr);
        return *this;
    }
    ~handle() { reset(); }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

bool is_program_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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

struct started_child {
    handle process;
    DWORD pid = 0;
    handle out;
    handle err;
};

// A pipe whose write end the child inherits; the read end stays ours alone.
std::optional<os_error> make_pipe(handle& read, handle& write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return last_error();
    read = handle(r);
    write = handle(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    return std::nullopt;
}

os_result<started_child> start_child(const program_start& start) {
    const auto program = find_program(start.program);
    if (!program) return os_error{ERROR_FILE_NOT_FOUND};

    started_child child;
    handle out_write, err_write;
    if (auto e = make_pipe(child.out, out_write)) return *e;
    if (auto e = make_pipe(child.err, err_write)) return *e;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr));
    if (in.get() == INVALID_HANDLE_VALUE) return last_error();

    // Only these three handles reach the child, so a child started at the
    // same moment on another thread cannot keep our pipes open.
    HANDLE inherited[] = {in.get(), out_write.get(), err_write.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof(inherited), nullptr, nullptr);
    if (!listed) {
        const os_error e = last_error();
        DeleteProcThreadAttributeList(list);
        return e;
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in.get();
    info.StartupInfo.hStdOutput = out_write.get();
    info.StartupInfo.hStdError = err_write.get();
    info.lpAttributeList = list;

    std::wstring command_line = to_wide(quote_windows_argument(*program));
    if (!start.args.empty()) command_line += L" " + to_wide(windows_command_line(start.args));
    std::wstring environment = environment_block(start.extra_environment);
    const std::wstring folder = to_wide(start.working_folder);
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessW(to_wide(*program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                        environment.data(), folder.empty() ? nullptr : folder.c_str(),
                                        &info.StartupInfo, &pi);
    const os_error create_error = last_error();
    DeleteProcThreadAttributeList(list);
    if (!created) return create_error;
    CloseHandle(pi.hThread);
    child.process = handle(pi.hProcess);
    child.pid = pi.dwProcessId;
    return child;
}

void read_all(HANDLE pipe, std::uint32_t pid, const std::function<void(std::uint32_t, std::string_view)>& deliver) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof(buf), &n, nullptr) && n > 0) {
        if (deliver) deliver(pid, std::string_view(buf, n));
    }
}

// Both streams to their ends (standard error on a thread of its own, since
// an anonymous pipe cannot be waited on together with another), then the code.
child_exit finish(started_child& child, const child_watch& watch) {
    const auto pid = static_cast<std::uint32_t>(child.pid);
    std::thread err_reader([&] { read_all(child.err.get(), pid, watch.err); });
    read_all(child.out.get(), pid, watch.out);
    err_reader.join();
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.process.get(), &code);
    return {static_cast<int>(code), std::nullopt};
}

}  // namespace

std::string side_program_path(std::string_view name) {
    const auto self = executable_path();
    return join_path(self ? folder_of(*self) : std::string(), std::string(name) + ".exe");
}

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
    const auto path = environment_variable("PATH");
    if (!path) return std::nullopt;
    std::string file(name);
    const bool has_exe = file.size() >= 4 && CompareStringOrdinal(to_wide(file.substr(file.size() - 4)).c_str(), 4,
                                                                  L".exe", 4, TRUE) == CSTR_EQUAL;
    if (!has_exe) file += ".exe";
    return find_in_folders(*path, ';', file, is_program_file);
}

os_result<finished_program> run_program(const program_start& start) {
    auto child = start_child(start);
    if (!child) return child.error();
    finished_program done;
    const child_watch collect{[&](std::uint32_t, std::string_view b) { done.out.append(b); },
                              [&](std::uint32_t, std::string_view b) { done.err.append(b); }, nullptr};
    done.exit = finish(*child, collect);
    return done;
}

os_result<spawned_child> spawn_program(const program_start& start, child_watch watch) {
    auto child = start_child(start);
    if (!child) return child.error();
    const auto pid = static_cast<std::uint32_t>(child->pid);
    auto state = std::make_shared<started_child>(std::move(*child));
    auto watcher = std::make_shared<std::thread>([state, pid, watch = std::move(watch)] {
        const child_exit exit = finish(*state, watch);
        if (watch.ended) watch.ended(pid, exit);
    });
    return spawned_child(pid, [watcher] { watcher->join(); });
}

}  // namespace sys
