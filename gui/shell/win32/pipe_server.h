// The running instance's side of the single-instance pipe: several instances
// of it served from one thread, each with one overlapped request under way,
// so that a start that connects and sends nothing, sends too much or sends
// nonsense holds up no other. One instance is always left listening, and
// each connected start has its deadline to be done.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/hand_over_wire.h"
#include "shell/single_instance.h"
#include "shell/win32/unique_handle.h"

namespace qmvacc::win32 {

class pipe_slot;

class pipe_server {
public:
    // A well-formed message runs `handle` on the serving thread and only
    // then is answered; anything else is let go unanswered.
    pipe_server(std::chrono::milliseconds deadline, std::function<void(SingleInstancePayload)> handle);
    ~pipe_server();
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    // Takes one more instance of the pipe; false when it is not usable.
    bool add(unique_handle pipe);
    std::size_t size() const { return slots_.size(); }

    // Serves until `stop` is set; every request is cancelled on the way out.
    void run(HANDLE stop);

private:
    DWORD time_to_next_deadline() const;
    void step(pipe_slot& slot);
    bool hand_over(pipe_slot& slot, std::string_view received);
    void keep_one_listening(const pipe_slot& taken);

    ULONGLONG deadline_ms_;
    std::function<void(SingleInstancePayload)> handle_;
    std::vector<std::unique_ptr<pipe_slot>> slots_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace qmvacc::win32
