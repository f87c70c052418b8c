#include "shell/win32/instance_pipe.h"

#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <vector>

#include "shell/win32/win32_window_layer.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

constexpr DWORD io_timeout_ms = 10'000;
constexpr auto connect_patience = std::chrono::seconds(10);
constexpr char answer_byte = 'K';

enum class io_result { done, more_data, timed_out, stopped, failed };

// Waits for an overlapped request begun on `pipe` (`began` is what the call
// returned); cancels it on time-out or when `stop` is set.
io_result complete(HANDLE pipe, OVERLAPPED& request, BOOL began, DWORD& bytes, HANDLE stop,
                   DWORD timeout_ms = io_timeout_ms) {
    if (!began && GetLastError() != ERROR_IO_PENDING) {
        return GetLastError() == ERROR_MORE_DATA ? io_result::more_data : io_result::failed;
    }
    const HANDLE waits[2] = {request.hEvent, stop};
    const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeout_ms);
    if (woke != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &request);
        GetOverlappedResult(pipe, &request, &bytes, TRUE);
        return woke == WAIT_OBJECT_0 + 1 ? io_result::stopped : io_result::timed_out;
    }
    if (GetOverlappedResult(pipe, &request, &bytes, FALSE)) return io_result::done;
    return GetLastError() == ERROR_MORE_DATA ? io_result::more_data : io_result::failed;
}

class overlapped_request {
public:
    overlapped_request() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { request_.hEvent = event_.get(); }
    bool ready() const { return event_ != nullptr; }
    OVERLAPPED* get() {
        ResetEvent(request_.hEvent);
        return &request_;
    }
    OVERLAPPED& last() { return request_; }

private:
    unique_handle event_;
    OVERLAPPED request_{};
};

io_result write_all(HANDLE pipe, std::string_view bytes, HANDLE stop) {
    overlapped_request request;
    if (!request.ready()) return io_result::failed;
    DWORD written = 0;
    BOOL began = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, request.get());
    io_result result = complete(pipe, request.last(), began, written, stop);
    return result == io_result::done && written != bytes.size() ? io_result::failed : result;
}

io_result read_some(HANDLE pipe, char* into, DWORD size, DWORD& got, HANDLE stop) {
    overlapped_request request;
    if (!request.ready()) return io_result::failed;
    BOOL began = ReadFile(pipe, into, size, nullptr, request.get());
    return complete(pipe, request.last(), began, got, stop);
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

HANDLE create_pipe(const instance_names& names, SECURITY_ATTRIBUTES* security) {
    return CreateNamedPipeW(names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                            64 * 1024, 0, security);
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
    if (write_all(pipe.get(), message, nullptr) != io_result::done ||
        read_some(pipe.get(), &answer, 1, got, nullptr) != io_result::done || got != 1 || answer != answer_byte) {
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
        unique_handle pipe(create_pipe(names, security.get()));
        if (pipe.get() != INVALID_HANDLE_VALUE) {
            return std::make_unique<instance_owner>(std::move(mutex), std::move(pipe));
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) || std::chrono::steady_clock::now() >= give_up) {
            return election_error{system_error_text("cannot make the instance pipe", error)};
        }
        Sleep(50);
    }
}

instance_owner::instance_owner(unique_handle mutex, unique_handle pipe)
    : mutex_(std::move(mutex)), pipe_(std::move(pipe)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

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

void instance_owner::serve(std::function<void(SingleInstancePayload)> handle) {
    if (server_.joinable()) return;
    handle_ = std::move(handle);
    done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    server_ = std::thread([this] {
        serve_loop();
        SetEvent(done_.get());
    });
}

void instance_owner::serve_loop() {
    while (WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT) {
        if (!serve_one()) Sleep(10);  // a broken start must not make this spin
    }
}

bool instance_owner::serve_one() {
    HANDLE pipe = pipe_.get();
    overlapped_request request;
    if (!request.ready()) return false;
    // A start that connected between two waits is already there.
    DWORD unused = 0;
    const BOOL began = ConnectNamedPipe(pipe, request.get());
    const io_result connected = !began && GetLastError() == ERROR_PIPE_CONNECTED
                                    ? io_result::done
                                    : complete(pipe, request.last(), began, unused, stop_.get(), INFINITE);
    if (connected != io_result::done) {
        DisconnectNamedPipe(pipe);
        return connected == io_result::stopped;
    }

    // One message: the size, then the body; a longer one is refused unread.
    std::string message(hand_over_size_bytes + max_hand_over_bytes, '\0');
    DWORD got = 0;
    std::optional<SingleInstancePayload> decoded;
    if (read_some(pipe, message.data(), static_cast<DWORD>(message.size()), got, stop_.get()) == io_result::done &&
        got >= hand_over_size_bytes) {
        const std::string_view received(message.data(), got);
        if (hand_over_body_size(received.substr(0, hand_over_size_bytes)) == got - hand_over_size_bytes) {
            decoded = decode_hand_over(received.substr(hand_over_size_bytes));
        }
    }
    if (!decoded) {
        DisconnectNamedPipe(pipe);
        return false;
    }
    handle_(std::move(*decoded));
    // Disconnecting drops what the start has not read yet: wait, bounded, for
    // it to read the answer and close its end.
    if (write_all(pipe, std::string_view(&answer_byte, 1), stop_.get()) == io_result::done) {
        char ignored;
        (void)read_some(pipe, &ignored, 1, got, stop_.get());
    }
    DisconnectNamedPipe(pipe);
    return true;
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
