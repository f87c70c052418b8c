// Clients of the single-instance pipe that do not speak for a start, as the
// Windows tests connect them to an instance of their own or to qmvacc.exe's.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string_view>

#include "shell/win32/instance_pipe.h"
#include "shell/win32/unique_handle.h"

namespace qmvacc::win32::under_test {

// Connected (waiting, bounded, for a free instance) and in message mode.
inline unique_handle connect_client(const instance_names& names, DWORD flags = 0) {
    unique_handle pipe;
    for (int tries = 0; tries < 100; ++tries) {
        pipe.reset(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
        if (pipe.get() != INVALID_HANDLE_VALUE) break;
        WaitNamedPipeW(names.pipe.c_str(), 100);
    }
    EXPECT_NE(pipe.get(), INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    return pipe;
}

// A client with a read kept under way, so that its end can be waited for.
class watched_client {
public:
    explicit watched_client(const instance_names& names)
        : pipe_(connect_client(names, FILE_FLAG_OVERLAPPED)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        request_.hEvent = event_.get();
        if (!ReadFile(pipe_.get(), &byte_, 1, nullptr, &request_) && GetLastError() != ERROR_IO_PENDING) {
            failed_at_once_ = true;
            SetEvent(event_.get());
        }
    }
    ~watched_client() {
        DWORD got = 0;
        CancelIoEx(pipe_.get(), &request_);
        if (!failed_at_once_) GetOverlappedResult(pipe_.get(), &request_, &got, TRUE);
    }
    watched_client(const watched_client&) = delete;
    watched_client& operator=(const watched_client&) = delete;

    HANDLE ended() const { return event_.get(); }
    // Sends `bytes` as one message; whether all went.
    bool send(std::string_view bytes) {
        unique_handle sent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED request{};
        request.hEvent = sent.get();
        DWORD written = 0;
        if (!WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &request) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        return GetOverlappedResult(pipe_.get(), &request, &written, TRUE) && written == bytes.size();
    }
    // Whether the instance has let it go: its read failed as a closed pipe's does.
    bool let_go() {
        if (WaitForSingleObject(event_.get(), 0) != WAIT_OBJECT_0) return false;
        DWORD got = 0;
        if (!failed_at_once_ && GetOverlappedResult(pipe_.get(), &request_, &got, FALSE)) return false;
        return true;
    }

private:
    unique_handle pipe_;
    unique_handle event_;
    OVERLAPPED request_{};
    char byte_ = 0;
    bool failed_at_once_ = false;
};

}  // namespace qmvacc::win32::under_test
