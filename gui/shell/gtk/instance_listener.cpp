#include "shell/gtk/instance_listener.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "shell/hand_over_wire.h"

namespace qmvacc::gtk {
namespace {

// Work done per wake-up, so that a flood of connections or bytes cannot keep
// the loop from the window: what is left waits for the next one.
constexpr int accepts_per_wakeup = 32;
constexpr int reads_per_wakeup = 32;
constexpr std::size_t read_chunk = 16 * 1024;

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

GSource* attach(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    return source;
}

// How many bytes the whole message takes, once its size is in; zero for a
// size beyond the limit.
std::optional<std::size_t> message_bytes(std::string_view received) {
    if (received.size() < hand_over_size_bytes) return std::nullopt;
    const std::uint32_t body = hand_over_body_size(received.substr(0, hand_over_size_bytes));
    return body > max_hand_over_bytes ? 0 : hand_over_size_bytes + body;
}

}  // namespace

instance_listener::source& instance_listener::source::operator=(source&& other) noexcept {
    if (this != &other) {
        reset();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void instance_listener::source::reset() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

instance_listener::~instance_listener() {
    accepting_.reset();
    pending_.clear();
}

void instance_listener::serve(std::function<void(SingleInstancePayload)> handle, hand_over_limits limits) {
    handle_ = std::move(handle);
    limits_ = limits;
    limits_.pending = std::max<std::size_t>(limits_.pending, 1);
    ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    accepting_ = attach(g_unix_fd_source_new(socket_.get(), G_IO_IN), G_SOURCE_FUNC(on_connection), this);
}

gboolean instance_listener::on_connection(gint, GIOCondition, gpointer self) {
    static_cast<instance_listener*>(self)->take_connections();
    return G_SOURCE_CONTINUE;
}

void instance_listener::take_connections() {
    for (int taken = 0; taken < accepts_per_wakeup; ++taken) {
        unique_fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() < 0) return;
        // Another user's start must not reach the page.
        if (peer_is_this_user(peer.get())) admit(std::move(peer));
    }
}

void instance_listener::admit(unique_fd peer) {
    if (pending_.size() >= limits_.pending) drop(pending_.front());
    pending_start& start = pending_.emplace_back();
    start.owner = this;
    start.peer = std::move(peer);
    start.readable = attach(g_unix_fd_source_new(start.peer.get(), G_IO_IN), G_SOURCE_FUNC(on_readable), &start);
    start.expired = attach(g_timeout_source_new(static_cast<guint>(limits_.deadline.count())), on_deadline, &start);
}

gboolean instance_listener::on_readable(gint, GIOCondition, gpointer data) {
    auto& start = *static_cast<pending_start*>(data);
    start.owner->read_from(start);
    // Once dealt with, the start is gone and this source destroyed with it.
    return G_SOURCE_CONTINUE;
}

gboolean instance_listener::on_deadline(gpointer data) {
    auto& start = *static_cast<pending_start*>(data);
    start.owner->drop(start);
    return G_SOURCE_REMOVE;
}

void instance_listener::read_from(pending_start& start) {
    char chunk[read_chunk];
    for (int reads = 0; reads < reads_per_wakeup; ++reads) {
        // The size first, then exactly the body it announces: never more.
        const std::size_t wanted = message_bytes(start.received).value_or(hand_over_size_bytes);
        const ssize_t n = ::recv(start.peer.get(), chunk, std::min(read_chunk, wanted - start.received.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Closed before its message was whole, or broken.
        if (n <= 0) return drop(start);
        start.received.append(chunk, static_cast<std::size_t>(n));
        const std::optional<std::size_t> whole = message_bytes(start.received);
        if (whole == std::size_t{0}) return drop(start);
        if (whole == start.received.size()) return hand_over(start);
    }
}

void instance_listener::hand_over(pending_start& start) {
    std::optional<SingleInstancePayload> message =
        decode_hand_over(std::string_view(start.received).substr(hand_over_size_bytes));
    unique_fd peer = std::move(start.peer);
    drop(start);
    if (!message) return;
    handle_(std::move(*message));
    // One byte into an empty socket buffer: it never waits.
    (void)::send(peer.get(), &hand_over_answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void instance_listener::drop(pending_start& start) {
    pending_.remove_if([&start](const pending_start& each) { return &each == &start; });
}

}  // namespace qmvacc::gtk
