// The running instance's side of the single-instance socket. Later starts are
// taken and read without blocking, from the GLib main loop of the thread that
// serves: a start that connects and sends nothing, or sends slowly, or sends
// nonsense, holds up neither the window nor any other start.
#pragma once

#include <glib.h>

#include <functional>
#include <list>
#include <string>
#include <utility>

#include "shell/gtk/unique_fd.h"
#include "shell/hand_over_wire.h"
#include "shell/single_instance.h"

namespace qmvacc::gtk {

class instance_listener {
public:
    explicit instance_listener(unique_fd socket) : socket_(std::move(socket)) {}
    // Removes its sources from the main loop and closes every connection.
    ~instance_listener();
    instance_listener(const instance_listener&) = delete;
    instance_listener& operator=(const instance_listener&) = delete;

    // Starts serving on the thread-default main context. A start from this
    // user whose message is well formed runs `handle` on that context's
    // thread and only then is answered, so that it ends after its hand-over
    // has been dealt with. Anything else is closed unanswered.
    void serve(std::function<void(SingleInstancePayload)> handle, hand_over_limits limits);

private:
    // A main-loop source of ours: destroyed and released with its owner.
    class source {
    public:
        source() = default;
        source(GSource* attached) : source_(attached) {}
        source(source&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
        source& operator=(source&& other) noexcept;
        ~source() { reset(); }
        void reset();

    private:
        GSource* source_ = nullptr;
    };

    struct pending_start {
        instance_listener* owner = nullptr;
        unique_fd peer;
        std::string received;  // the size, then the body as far as it came
        source readable;
        source expired;
    };

    static gboolean on_connection(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer start);
    static gboolean on_deadline(gpointer start);

    void take_connections();
    void admit(unique_fd peer);
    // Reads what `start` has sent; hands it over once whole.
    void read_from(pending_start& start);
    void hand_over(pending_start& start);
    // Forgets `start`; its connection is closed unless taken out before.
    void drop(pending_start& start);

    unique_fd socket_;
    std::function<void(SingleInstancePayload)> handle_;
    hand_over_limits limits_{};
    source accepting_;
    std::list<pending_start> pending_;  // oldest first
};

}  // namespace qmvacc::gtk
