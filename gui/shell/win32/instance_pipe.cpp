#include "shell/win32/instance_pipe.h"

#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "shell/win32/pipe_server.h"
#include "shell/win32/win32_window_layer.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

// The second start's patience with the running instance, per step.
constexpr DWORD io_timeout_ms = 10'000;
constexpr auto connect_patience = std::chrono::seconds(10);

// One overlapped request of the second start, waited for at most
// `io_timeout_ms`; false when it failed, timed out or was cut short.
class bounded_request {
public:
    bounded_request() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { request_.hEvent = event_.get(); }
    bool ready() const { return event_ != nullptr; }
    OVERLAPPED* get() { return &request_; }
    bool complete(HANDLE pipe, BOOL began, DWORD& bytes) {
        if (!began && GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event_.get(), io_timeout_ms) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &request_);
            GetOverlappedResult(pipe, &request_, &bytes, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &request_, &bytes, FALSE) != FALSE;
    }

private:
    unique_handle event_;
    OVERLAPPED request_{};
};

bool write_all(HANDLE pipe, std::string_view bytes) {
    bounded_request request;
    DWORD written = 0;
    return request.ready() &&
           request.complete(pipe, WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, request.get()),
                            written) &&
           written == bytes.size();
}

bool read_some(HANDLE pipe, char* into, DWORD size, DWORD& got) {
    bounded_request request;
    return request.ready() && request.complete(pipe, ReadFile(pipe, into, size, nullptr, request.get()), got);
}

// Admits the user of that SID alone, with full access.
class user_only_security {
public:
    explicit user_only_security(const std::wstring& sid) {
        const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                 nullptr)) {
            attributes_.nLength = sizeof(attributes_);
            attributes_.lpSecurityDescriptor = descriptor_;
        }
    }
    ~user_only_security() { LocalFree(descriptor_); }
    user_only_security(const user_only_security&) = delete;
    user_only_security& operator=(const user_only_security&) = delete;
    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The first instance must be the pipe's first: a pipe of that name made
// before it belongs to someone else. The running instance adds the others.
HANDLE create_pipe(const instance_names& names, SECURITY_ATTRIBUTES* security, bool first) {
    return CreateNamedPipeW(names.pipe.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 64 * 1024, 0, security);
}

// The SID of the user a process runs as, as text ("S-1-5-21-...").
std::variant<std::wstring, std::string> process_user_sid(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return system_error_text("cannot open the process token");
    unique_handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return system_error_text("cannot read the user of the process");
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return system_error_text("cannot read the user's SID");
    }
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// A pipe of that name made by another user's program (before ours was
// there) must not receive this start's argument list.
bool served_by_user(HANDLE pipe, const std::wstring& user_sid) {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server)) return false;
    unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
    if (process == nullptr) return false;
    auto sid = process_user_sid(process.get());
    return std::holds_alternative<std::wstring>(sid) && std::get<std::wstring>(sid) == user_sid;
}

election hand_over_to_running(const instance_names& names, const SingleInstancePayload& mine) {
    const std::string message = encode_hand_over(mine);
    if (message.size() - hand_over_size_bytes > max_hand_over_bytes) return election_error{"argument list too long to hand over"};
    // The running instance makes its pipe right after its mutex, and serves
    // one start at a time: wait, bounded, for it to be there and free.
    const auto give_up = std::chrono::steady_clock::now() + connect_patience;
    unique_handle pipe;
    for (;;) {
        // Identification only: a pipe made by someone else cannot act as us.
        pipe.reset(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.get() != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) {
            return election_error{system_error_text("cannot reach the running instance", error)};
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return election_error{system_error_text("the running instance did not take the hand-over", error)};
        }
        if (error == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(names.pipe.c_str(), 500);
        } else {
            Sleep(50);
        }
    }
    if (!served_by_user(pipe.get(), names.user_sid)) {
        return election_error{"the instance pipe belongs to another user's program"};
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    char answer = 0;
    DWORD got = 0;
    if (!write_all(pipe.get(), message) || !read_some(pipe.get(), &answer, 1, got) || got != 1 ||
        answer != hand_over_answer) {
        return election_error{"the running instance did not take the hand-over"};
    }
    return handed_over{};
}

}  // namespace

std::variant<instance_names, std::string> names_for_this_user(std::wstring_view base) {
    auto sid = process_user_sid(GetCurrentProcess());
    if (auto* error = std::get_if<std::string>(&sid)) return *error;
    instance_names names;
    names.user_sid = std::get<std::wstring>(sid);
    const std::wstring name = std::wstring(base) + L"-" + names.user_sid;
    names.mutex = L"Local\\" + name;
    names.pipe = L"\\\\.\\pipe\\" + name;
    return names;
}

election elect_instance(const instance_names& names, const SingleInstancePayload& mine) {
    user_only_security security(names.user_sid);
    if (security.get() == nullptr) return election_error{system_error_text("cannot make the instance objects' security")};
    unique_handle mutex(CreateMutexW(security.get(), FALSE, names.mutex.c_str()));
    if (mutex == nullptr) return election_error{system_error_text("cannot make the instance mutex")};
    if (GetLastError() == ERROR_ALREADY_EXISTS) return hand_over_to_running(names, mine);

    // An instance that is just ending may still hold its pipe for a moment.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        unique_handle pipe(create_pipe(names, security.get(), true));
        if (pipe.get() != INVALID_HANDLE_VALUE) {
            return std::make_unique<instance_owner>(std::move(mutex), std::move(pipe), names);
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) || std::chrono::steady_clock::now() >= give_up) {
            return election_error{system_error_text("cannot make the instance pipe", error)};
        }
        Sleep(50);
    }
}

instance_owner::instance_owner(unique_handle mutex, unique_handle pipe, instance_names names)
    : mutex_(std::move(mutex)),
      pipe_(std::move(pipe)),
      names_(std::move(names)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

instance_owner::~instance_owner() {
    if (!server_.joinable()) return;
    SetEvent(stop_.get());
    // The server may be waiting for this thread to handle a hand-over (the
    // window layer sends it here): keep taking sent messages until it ends.
    HANDLE done = done_.get();
    while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    server_.join();
}

void instance_owner::serve(std::function<void(SingleInstancePayload)> handle, hand_over_limits limits) {
    if (server_.joinable()) return;
    handle_ = std::move(handle);
    limits_ = limits;
    done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    server_ = std::thread([this] {
        serve_loop();
        SetEvent(done_.get());
    });
}

void instance_owner::serve_loop() {
    // One instance per start that may be sending, and one more that listens;
    // one wait covers them all and the stop event.
    const std::size_t instances = std::clamp<std::size_t>(limits_.pending, 1, MAXIMUM_WAIT_OBJECTS - 2) + 1;
    pipe_server server(limits_.deadline, handle_);
    server.add(std::move(pipe_));
    user_only_security security(names_.user_sid);
    while (server.size() < instances && security.get() != nullptr &&
           server.add(unique_handle(create_pipe(names_, security.get(), false)))) {
    }
    server.run(stop_.get());
}

SingleInstancePayload this_start() {
    SingleInstancePayload start;
    int count = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) start.args.push_back(sys::from_wide(argv[i], sys::unpaired_surrogates::replace));
        LocalFree(argv);
    }
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(size, L'\0');
    if (size != 0) {
        const DWORD written = GetCurrentDirectoryW(size, folder.data());
        if (written != 0 && written < size) {
            folder.resize(written);
            // A folder that is not Unicode text is sent empty, not altered.
            std::string text = sys::from_wide(folder, sys::unpaired_surrogates::keep);
            if (sys::is_valid_utf8(text)) start.cwd = std::move(text);
        }
    }
    return start;
}

}  // namespace qmvacc::win32
