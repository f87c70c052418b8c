// Single instance on Windows: a named mutex says whether this user's program
// already runs; the first start also owns a named pipe on which a later start
// sends its argument list and working folder, waits for the answer and ends.
// Both names carry the user's SID and both objects admit this user alone.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "shell/hand_over_wire.h"
#include "shell/single_instance.h"
#include "shell/win32/unique_handle.h"

namespace qmvacc::win32 {

struct instance_names {
    std::wstring mutex;  // "Local\<base>-<SID>"
    std::wstring pipe;   // "\\.\pipe\<base>-<SID>"
    std::wstring user_sid;
};

// The names for the current user; the error's text when the user's SID
// cannot be read.
std::variant<instance_names, std::string> names_for_this_user(std::wstring_view base = L"Pelorin-qmvacc");

// The first instance's mutex and pipe, released with it.
class instance_owner {
public:
    instance_owner(unique_handle mutex, unique_handle pipe, instance_names names);
    // Stops serving; a hand-over being handled is finished first.
    ~instance_owner();
    instance_owner(const instance_owner&) = delete;
    instance_owner& operator=(const instance_owner&) = delete;

    // Serves later starts on a thread of its own (pipe_server.h): several
    // at once, each with `limits.deadline` to send its one message. A
    // well-formed message runs `handle` on that thread and only then is
    // answered, so the start ends after its hand-over has been dealt with.
    void serve(std::function<void(SingleInstancePayload)> handle, hand_over_limits limits);

private:
    void serve_loop();

    unique_handle mutex_;
    unique_handle pipe_;
    instance_names names_;
    unique_handle stop_;
    unique_handle done_;  // set when the server thread has ended
    std::function<void(SingleInstancePayload)> handle_;
    hand_over_limits limits_{};
    std::thread server_;
};

struct handed_over {};
struct election_error {
    std::string text;
};

using election = std::variant<std::unique_ptr<instance_owner>, handed_over, election_error>;

// Becomes the first instance, or hands `mine` to the running one and waits
// (bounded) for its answer.
election elect_instance(const instance_names& names, const SingleInstancePayload& mine);

// This start's argument list (the program first) and working folder, as
// UTF-8: an unpaired surrogate in an argument becomes U+FFFD; a folder that
// cannot be read, or holds one, is empty.
SingleInstancePayload this_start();

}  // namespace qmvacc::win32
