#include "shell/win32/pipe_server.h"

#include <algorithm>
#include <optional>
#include <string>

namespace qmvacc::win32 {

// One instance of the pipe, with the one overlapped request it has under
// way: waiting for a start, reading its message, answering it, or waiting for
// it to let go.
class pipe_slot {
public:
    enum class phase { listening, reading, answering, closing, broken };

    explicit pipe_slot(unique_handle pipe)
        : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        request_.hEvent = event_.get();
    }
    ~pipe_slot() { cancel(); }
    pipe_slot(const pipe_slot&) = delete;
    pipe_slot& operator=(const pipe_slot&) = delete;

    bool usable() const { return pipe_ != nullptr && pipe_.get() != INVALID_HANDLE_VALUE && event_ != nullptr; }
    HANDLE event() const { return event_.get(); }
    phase now() const { return phase_; }
    bool busy() const { return phase_ != phase::listening && phase_ != phase::broken; }
    ULONGLONG deadline() const { return deadline_; }
    std::uint64_t arrival() const { return arrival_; }

    // Lets the start go, if there is one, and waits for the next.
    void listen() {
        cancel();
        // A start may have connected to a new instance before it was served.
        if (!fresh_) DisconnectNamedPipe(pipe_.get());
        fresh_ = false;
        message_ = std::string();
        phase_ = phase::listening;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const BOOL began = ConnectNamedPipe(pipe_.get(), fresh_request());
            const DWORD error = GetLastError();
            // A start that connected between two waits is already there.
            connected_early_ = !began && error == ERROR_PIPE_CONNECTED;
            if (began || connected_early_ || error == ERROR_IO_PENDING) {
                armed(began || connected_early_);
                return;
            }
            // One that came and went already must be let go first.
            if (error != ERROR_NO_DATA) break;
            DisconnectNamedPipe(pipe_.get());
        }
        phase_ = phase::broken;  // its event never fires again
    }

    // The result of the request whose event fired: false when it failed,
    // also for a message longer than `read`'s buffer.
    bool finish(DWORD& bytes) {
        bytes = 0;
        if (connected_early_) {
            connected_early_ = false;
            return true;
        }
        in_flight_ = false;
        return GetOverlappedResult(pipe_.get(), &request_, &bytes, FALSE) != FALSE;
    }

    // Connected: the start has until `deadline` (a tick count) to be done.
    void take(ULONGLONG deadline, std::uint64_t arrival) {
        deadline_ = deadline;
        arrival_ = arrival;
    }

    // Reads one message, at most the size field and the largest body;
    // false when that could not begin.
    bool read() {
        phase_ = phase::reading;
        message_.resize(hand_over_size_bytes + max_hand_over_bytes);
        return begun(ReadFile(pipe_.get(), message_.data(), static_cast<DWORD>(message_.size()), nullptr, fresh_request()));
    }
    // The first `bytes` of what `read` received.
    std::string_view message(DWORD bytes) const { return std::string_view(message_).substr(0, bytes); }

    // Sends the answer; the start then has until `deadline` to read it.
    bool answer(ULONGLONG deadline) {
        phase_ = phase::answering;
        deadline_ = deadline;
        return begun(WriteFile(pipe_.get(), &hand_over_answer, 1, nullptr, fresh_request()));
    }

    // Letting the pipe go at once would drop the answer unread: wait for
    // the start to close its end.
    bool await_close() {
        phase_ = phase::closing;
        return begun(ReadFile(pipe_.get(), &ignored_, 1, nullptr, fresh_request()));
    }

private:
    OVERLAPPED* fresh_request() {
        ResetEvent(event_.get());
        request_ = OVERLAPPED{};
        request_.hEvent = event_.get();
        return &request_;
    }

    // A request under way; one that is already done fires its event now.
    void armed(bool done_already) {
        in_flight_ = !connected_early_;
        if (done_already) SetEvent(event_.get());
    }

    // Whether a read or write just called (`began`: what it returned) is
    // under way or done.
    bool begun(BOOL began) {
        if (!began && GetLastError() != ERROR_IO_PENDING) return false;
        armed(began);
        return true;
    }

    void cancel() {
        if (!in_flight_) return;
        DWORD unused = 0;
        CancelIoEx(pipe_.get(), &request_);
        GetOverlappedResult(pipe_.get(), &request_, &unused, TRUE);
        in_flight_ = false;
    }

    unique_handle pipe_;
    unique_handle event_;
    OVERLAPPED request_{};
    phase phase_ = phase::listening;
    bool fresh_ = true;
    bool in_flight_ = false;
    bool connected_early_ = false;
    ULONGLONG deadline_ = 0;
    std::uint64_t arrival_ = 0;
    std::string message_;
    char ignored_ = 0;
};

pipe_server::pipe_server(std::chrono::milliseconds deadline, std::function<void(SingleInstancePayload)> handle)
    : deadline_ms_(static_cast<ULONGLONG>(deadline.count())), handle_(std::move(handle)) {}

pipe_server::~pipe_server() = default;

bool pipe_server::add(unique_handle pipe) {
    auto slot = std::make_unique<pipe_slot>(std::move(pipe));
    if (!slot->usable()) return false;
    slots_.push_back(std::move(slot));
    return true;
}

void pipe_server::run(HANDLE stop) {
    for (auto& slot : slots_) slot->listen();
    std::vector<HANDLE> waits;
    for (;;) {
        waits.assign(1, stop);
        for (const auto& slot : slots_) waits.push_back(slot->event());
        const DWORD woke =
            WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, time_to_next_deadline());
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
        if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + waits.size()) step(*slots_[woke - WAIT_OBJECT_0 - 1]);
        const ULONGLONG now = GetTickCount64();
        for (auto& slot : slots_) {
            if (slot->busy() && slot->deadline() <= now) slot->listen();
        }
    }
}

DWORD pipe_server::time_to_next_deadline() const {
    const ULONGLONG now = GetTickCount64();
    ULONGLONG wait = INFINITE;
    for (const auto& slot : slots_) {
        if (slot->busy()) wait = std::min(wait, slot->deadline() > now ? slot->deadline() - now : 0);
    }
    return static_cast<DWORD>(wait);
}

// Carries `slot` one step on now that its request is done; a step that fails
// lets the start go.
void pipe_server::step(pipe_slot& slot) {
    DWORD got = 0;
    const bool ok = slot.finish(got);
    bool going = false;
    switch (slot.now()) {
    case pipe_slot::phase::listening:
        if (!ok) break;
        slot.take(GetTickCount64() + deadline_ms_, arrivals_++);
        going = slot.read();
        if (going) keep_one_listening(slot);
        break;
    case pipe_slot::phase::reading:
        going = ok && hand_over(slot, slot.message(got));
        break;
    case pipe_slot::phase::answering:
        going = ok && slot.await_close();
        break;
    case pipe_slot::phase::closing:
    case pipe_slot::phase::broken:
        break;
    }
    if (!going && slot.now() != pipe_slot::phase::broken) slot.listen();
}

// One message: the size, then exactly that many bytes of a well-formed body.
// Handled, it is answered; false for anything else.
bool pipe_server::hand_over(pipe_slot& slot, std::string_view received) {
    if (received.size() < hand_over_size_bytes) return false;
    if (hand_over_body_size(received.substr(0, hand_over_size_bytes)) != received.size() - hand_over_size_bytes) {
        return false;
    }
    std::optional<SingleInstancePayload> decoded = decode_hand_over(received.substr(hand_over_size_bytes));
    if (!decoded) return false;
    handle_(std::move(*decoded));
    return slot.answer(GetTickCount64() + deadline_ms_);
}

// When the last listening instance has been taken, the start that has waited
// longest (other than the one just taken) gives way, so that the next start
// gets in.
void pipe_server::keep_one_listening(const pipe_slot& taken) {
    pipe_slot* oldest = nullptr;
    for (const auto& slot : slots_) {
        if (slot->now() == pipe_slot::phase::listening) return;
        if (slot.get() != &taken && slot->busy() && (oldest == nullptr || slot->arrival() < oldest->arrival())) {
            oldest = slot.get();
        }
    }
    if (oldest != nullptr) oldest->listen();
}

}  // namespace qmvacc::win32
