#include "relay/tcp_relay.h"

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/no_destructor.h"
#include "base/socket_headers.h"
#include "dns/dns_hooks.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "net/socket_ops.h"
#include "policy/proxy_configs.h"
#include "relay/peer_check.h"
#include "relay/socks5_client.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/run_state.h"
#include "runtime/worker_thread.h"

namespace vqb {

namespace {

constexpr int relay_buffer_size = 4194304;
constexpr size_t copy_buffer_size = 131072;
// Connect and handshake must finish within this; an established connection
// then waits without limit in either direction, watched by keep-alive.
constexpr uint32_t setup_timeout_ms = 30000;
// Short waits, so a stop is noticed well within the stop's bounded wait for the thread.
constexpr uint32_t listener_wait_ms = 200;
// How long a direction (or the handshake) waits for bytes, or for its
// receiver to take bytes, before it looks whether the connection is cut
// short: ending a socket's receiving wakes a blocked receive on POSIX, and
// this bounds every wait wherever nothing wakes it.
constexpr uint32_t failure_check_ms = 500;

#ifdef VQBRIDGE_TEST_SEAMS
std::atomic<bool> g_connection_thread_fails{false};
std::atomic<bool> g_copy_thread_fails{false};
std::atomic<bool> g_stop_wakes_nothing{false};
std::atomic<uint32_t> g_setup_limit_ms{0};
std::atomic<uint64_t> g_answers_passed_on{0};
std::atomic<uint64_t> g_room_waits{0};
std::atomic<uint64_t> g_full_checks{0};
bool connection_thread_may_start() { return !g_connection_thread_fails.load(); }
bool copy_thread_may_start() { return !g_copy_thread_fails.load(); }
bool stop_wakes_connections() { return !g_stop_wakes_nothing.load(); }
uint32_t setup_limit_ms() {
    const uint32_t limit = g_setup_limit_ms.load();
    return limit != 0 ? limit : setup_timeout_ms;
}
void note_answer_passed_on() { g_answers_passed_on.fetch_add(1); }
void note_room_wait() { g_room_waits.fetch_add(1); }
void note_full_check() { g_full_checks.fetch_add(1); }
#else
constexpr bool connection_thread_may_start() { return true; }
constexpr bool copy_thread_may_start() { return true; }
constexpr bool stop_wakes_connections() { return true; }
constexpr uint32_t setup_limit_ms() { return setup_timeout_ms; }
void note_answer_passed_on() {}
void note_room_wait() {}
void note_full_check() {}
#endif

// One relayed connection. Its sockets are closed only by the relay thread once
// the connection's threads have been joined, so a shutdown from the stop path
// never meets a closed (and perhaps reused) socket number.
struct relay_connection {
    socket_handle client = invalid_socket;
    socket_handle proxy = invalid_socket;
    bool ipv6 = false;
    connection_info entry;
    worker_thread::native_ptr thread;
    std::atomic<bool> finished{false};
    // A side failed, or a stop cut the connection short: both sockets reset
    // when closed, and no orderly end is passed on any more.
    std::atomic<bool> aborted{false};
    // Its directions are to leave at their next turn, whatever they wait
    // for: it was aborted, or a stop ends it.
    std::atomic<bool> leaving{false};
    // The proxy's answer, every byte and its end of stream, has been handed
    // to the program's socket: the program's side may end in order.
    std::atomic<bool> answer_passed_on{false};
};

struct relay_state {
    socket_handle listener_v4 = invalid_socket;
    socket_handle listener_v6 = invalid_socket;
    std::mutex lock;  // guards connections, stopping and every connection's proxy socket
    std::list<std::unique_ptr<relay_connection>> connections;
    bool stopping = false;
};

relay_state& relays() {
    static no_destructor<relay_state> instance;
    return *instance;
}

bool keep_waiting() { return is_running(); }

// A side failed (a reset, an error) or its bytes could not be carried on:
// the failure is passed on as a reset, never as an end of stream that would
// make a cut-off transfer look complete. The sockets reset when the relay
// thread closes them; until then nothing sends an orderly end on them, and
// ending their receiving wakes the other direction without a word to either
// peer. A stop cuts a connection short the same way; its directions may be
// left to find the stop at their next re-check instead of being woken.
void abort_connection(relay_connection& c, bool wake_directions = true) {
    c.aborted.store(true);
    c.leaving.store(true);
    for (socket_handle s : {c.client, c.proxy}) {
        if (s == invalid_socket) continue;  // a proxy side never opened
        net::reset_on_close(s);
        if (wake_directions) net::shutdown_receiving(s);
    }
}

// Hands `data` to the non-blocking socket `to` as it takes it. A receiver
// that takes nothing for now (a program that pauses reading) is waited for
// as long as it likes, but in slices, so that a connection cut short ends
// the wait within one re-check: a send that could wait on its own would
// need a time-out, and on Windows a send that timed out leaves its socket
// unusable. False when the send failed or the connection is leaving.
bool pass_on(relay_connection& c, socket_handle to, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const long sent = net::send_some(to, data.data(), data.size());
        if (sent > 0) {
            data = data.subspan(static_cast<size_t>(sent));
            continue;
        }
        if (sent == 0 || !net::would_block(net::last_socket_error())) return false;
        note_room_wait();
        while (!net::wait_for_room(to, failure_check_ms)) {
            if (c.leaving.load()) return false;
            note_full_check();
        }
    }
    return true;
}

// One direction, between the established connection's non-blocking sockets.
// End of stream is passed on as a shutdown of the other socket's sending
// side, so a half-closing peer still gets its answer; a failure ends both
// directions with a reset. A connection leaving (the other direction's
// abort, or the stop) ends it on the next turn, whether or not a shutdown
// woke its wait.
void copy_direction(relay_connection& c, socket_handle from, socket_handle to) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[copy_buffer_size]);
    if (buffer != nullptr) {
        // After a receive that filled the buffer more is most likely there
        // already: the next receive goes without a wait first.
        bool more_likely = false;
        for (;;) {
            if (c.leaving.load()) return;
            if (!more_likely) {
                const socket_handle waited[1] = {from};
                bool ready[1] = {false};
                if (!net::wait_readable(waited, failure_check_ms, ready)) continue;
            }
            const long n = net::receive_some(from, buffer.get(), copy_buffer_size);
            if (n > 0) {
                more_likely = static_cast<size_t>(n) == copy_buffer_size;
                if (pass_on(c, to, std::span(buffer.get(), static_cast<size_t>(n)))) continue;
                break;
            }
            if (n == 0) {
                // Also how an abort's shutdown wakes this direction.
                if (c.leaving.load()) return;
                net::shutdown_sending(to);
                if (to == c.client) {  // the proxy's answer, whole, is the program's
                    c.answer_passed_on.store(true);
                    note_answer_passed_on();
                }
                return;
            }
            if (!net::would_block(net::last_socket_error())) break;
            more_likely = false;
        }
    }
    // A stop that ends the connection in order decides how its sides close.
    if (!c.leaving.load()) abort_connection(c);
}

struct copy_task {
    relay_connection* connection;
    socket_handle from;
    socket_handle to;
};

void run_copy(void* context) {
    const copy_task task = *static_cast<copy_task*>(context);
    delete static_cast<copy_task*>(context);
    copy_direction(*task.connection, task.from, task.to);
}

struct chosen_proxy {
    char host[256] = "";
    uint16_t port = 0;
    uint32_t address = 0;
};

bool choose_proxy(uint32_t config_id, chosen_proxy& out) {
    std::shared_lock lock(rules_lock());
    const proxy_config* c = find_proxy_config_locked(config_id);
    if (c == nullptr || c->host[0] == '\0' || c->port == 0) return false;
    std::memcpy(out.host, c->host, sizeof out.host);
    out.port = c->port;
    out.address = c->address;
    return true;
}

// The proxy's replies are waited for as the copy directions wait, so that a
// stop (where a shutdown wakes no receive) ends the handshake too.
int request_destination(const relay_connection& c) {
    const char* user = c.entry.process_name[0] != '\0' ? c.entry.process_name : nullptr;
    const net::abortable_wait wait{&c.leaving, setup_limit_ms(), failure_check_ms};
    char name[256];
    if (c.ipv6) {
        if (dns_reverse_lookup_v6(c.entry.real_destination, name))
            return socks5_connect_domain(c.proxy, name, c.entry.real_port, user, &wait);
        return socks5_connect_ipv6(c.proxy, c.entry.real_destination, c.entry.real_port, user, &wait);
    }
    uint32_t address;
    std::memcpy(&address, c.entry.real_destination.data(), 4);
    if (dns_reverse_lookup_v4(address, name))
        return socks5_connect_domain(c.proxy, name, c.entry.real_port, user, &wait);
    return socks5_connect_ipv4(c.proxy, address, c.entry.real_port, user, &wait);
}

// Connects `c` through its proxy; false when it cannot be carried.
bool open_proxy_side(relay_connection& c) {
    chosen_proxy proxy;
    if (!choose_proxy(c.entry.config_id, proxy)) {
        log_message("[RELAY] No proxy config (id=%u) - dropping connection", c.entry.config_id);
        return false;
    }
    const uint32_t address = proxy.address != 0 ? proxy.address : resolve_host_ipv4(proxy.host);
    if (address == 0) return false;
    const socket_handle socket = net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == invalid_socket) {
        log_message("Socket creation failed (%d)", net::last_socket_error());
        return false;
    }
    {
        std::lock_guard lock(relays().lock);
        c.proxy = socket;
        if (relays().stopping) return false;
    }
    const uint32_t setup_limit = setup_limit_ms();
    net::tune_tcp_socket(c.proxy, relay_buffer_size, setup_limit);
    net::tune_tcp_socket(c.client, relay_buffer_size, setup_limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxy.port);
    to.sin_addr.s_addr = address;
    if (!net::connect_within(c.proxy, reinterpret_cast<const sockaddr*>(&to), sizeof to, setup_limit,
                             &keep_waiting)) {
        log_message("[RELAY] Failed to connect to proxy %s:%d (%d)", proxy.host, int{proxy.port},
                    net::last_socket_error());
        return false;
    }
    if (request_destination(c) != 0) return false;
    // Established: a direction may stay silent, and a receiver may pause
    // taking bytes, for as long as its program likes. Non-blocking sockets
    // never wait in a call, so the set-up's time-outs no longer apply: the
    // directions wait in slices of their own (copy_direction, pass_on), and
    // keep-alive ends the connection when a peer is gone.
    for (socket_handle s : {c.client, c.proxy}) {
        net::set_non_blocking(s, true);
        net::enable_keepalive(s);
    }
    return true;
}

// Copies both directions until they end; false when the second copy thread
// cannot start.
bool copy_both_directions(relay_connection& c) {
    auto* task = new (std::nothrow) copy_task{&c, c.client, c.proxy};
    worker_thread::native_ptr upstream =
        task != nullptr && copy_thread_may_start() ? launch_native_thread(&run_copy, task) : nullptr;
    if (upstream == nullptr) {
        delete task;
        return false;
    }
    copy_direction(c, c.proxy, c.client);
    join_native_thread(*upstream);
    return true;
}

// Each direction has passed its end of stream on by the time both return,
// unless the connection was cut short; the sockets close in release.
void run_connection(void* context) {
    relay_connection& c = *static_cast<relay_connection*>(context);
    // The program's connection is already accepted: one that cannot be carried
    // has failed, and an empty orderly end would pass for a complete answer.
    if (!open_proxy_side(c) || !copy_both_directions(c)) abort_connection(c);
    c.finished.store(true);
}

// A connection not cut off by a failure ends in order on the program's side.
void release(relay_connection& c) {
    if (c.thread != nullptr) join_native_thread(*c.thread);
    if (c.aborted.load()) close_socket(c.client);
    else net::close_in_order(c.client);
    close_socket(c.proxy);
}

// Joins and frees the connections whose threads have ended.
void reap_finished() {
    std::list<std::unique_ptr<relay_connection>> done;
    {
        std::lock_guard lock(relays().lock);
        auto& all = relays().connections;
        for (auto it = all.begin(); it != all.end();) {
            auto next = std::next(it);
            if ((*it)->finished.load()) done.splice(done.end(), all, it);
            it = next;
        }
    }
    for (auto& c : done) release(*c);
}

// How a stop ends a connection still in the list. One whose answer reached
// the program's socket whole (every byte and its end of stream) while the
// program still reads is complete for the program: its side ends in order,
// with nothing shut down or left unread that would turn that end into a
// reset (release), and only the proxy's side, whose request direction is cut
// short, resets; that direction finds the stop at its next re-check. Any
// other connection still open is cut short: both peers see a reset, not an
// end that would pass the transfer off as complete. Ending the sockets'
// receiving wakes its directions where the platform lets a shutdown do that;
// the others see the abort at their next re-check. One whose directions
// have both ended closes as they ended.
void end_at_stop(relay_connection& c) {
    if (c.finished.load() || c.aborted.load()) return;
    if (c.answer_passed_on.load()) {
        net::reset_on_close(c.proxy);
        c.leaving.store(true);
        return;
    }
    abort_connection(c, stop_wakes_connections());
}

void end_all_connections() {
    std::list<std::unique_ptr<relay_connection>> all;
    {
        std::lock_guard lock(relays().lock);
        relays().stopping = true;
        for (auto& c : relays().connections) end_at_stop(*c);
        all.swap(relays().connections);
    }
    for (auto& c : all) release(*c);
}

void accept_one(socket_handle listener, bool ipv6) {
    sockaddr_storage peer{};
    const socket_handle client = net::accept_peer(listener, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (client == invalid_socket) return;
    // The program's connect has already succeeded: a connection the relay
    // cannot carry (none of a flow's, or no record or thread for it) is reset,
    // never ended as if its answer were empty.
    const auto refuse = [client] {
        net::reset_on_close(client);
        close_socket(client);
    };
    const auto [client_port, peer_address] = peer_port_and_address(peer);
    auto entry = find_connection(transport::tcp, client_port, only_family(ipv6));
    if (!entry || !peer_belongs_to(*entry, peer_address, ipv6)) {
        refuse();
        return;
    }
    mark_active(*entry);
    std::unique_ptr<relay_connection> c(new (std::nothrow) relay_connection);
    if (c == nullptr) {
        refuse();
        return;
    }
    c->client = client;
    c->ipv6 = ipv6;
    c->entry = *entry;
    relay_connection* raw = c.get();
    std::lock_guard lock(relays().lock);
    c->thread = connection_thread_may_start() ? launch_native_thread(&run_connection, raw) : nullptr;
    if (c->thread == nullptr) {
        refuse();
        return;
    }
    relays().connections.push_back(std::move(c));
}

socket_handle make_listener(bool ipv6) {
    const socket_handle s = net::open_socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == invalid_socket) return s;
    if (ipv6) net::set_ipv6_only(s);
    net::set_reuse_address(s);
    net::set_no_delay(s);
    return s;
}

}  // namespace

#ifdef VQBRIDGE_TEST_SEAMS
void set_tcp_relay_faults(tcp_relay_faults faults) {
    g_connection_thread_fails.store(faults.connection_thread_fails);
    g_copy_thread_fails.store(faults.copy_thread_fails);
    g_stop_wakes_nothing.store(faults.stop_wakes_nothing);
}

void set_tcp_relay_setup_limit_ms(uint32_t limit_ms) { g_setup_limit_ms.store(limit_ms); }

tcp_relay_events tcp_relay_event_counts() {
    return {g_answers_passed_on.load(), g_room_waits.load(), g_full_checks.load()};
}
#endif

bool tcp_relay_open(std::vector<std::string>& log) {
    relay_state& s = relays();
    {
        std::lock_guard lock(s.lock);
        s.stopping = false;
    }
    s.listener_v4 = make_listener(false);
    if (s.listener_v4 == invalid_socket) {
        log.push_back(format_log_line("Socket creation failed (%d)", net::last_socket_error()));
        return false;
    }
    const char* failure = !net::bind_any(s.listener_v4, false, tcp_relay_port) ? "Bind failed (%d)"
                          : !net::start_listening(s.listener_v4) ? "Listen failed (%d)"
                                                                  : nullptr;
    if (failure != nullptr) {
        log.push_back(format_log_line(failure, net::last_socket_error()));
        close_socket(s.listener_v4);
        s.listener_v4 = invalid_socket;
        return false;
    }
    s.listener_v6 = make_listener(true);
    if (s.listener_v6 != invalid_socket) {
        if (net::bind_any(s.listener_v6, true, tcp_relay_port) && net::start_listening(s.listener_v6)) {
            log.push_back(format_log_line("Local proxy IPv6 listening on [::]:%d", tcp_relay_port));
        } else {
            log.push_back(format_log_line("IPv6 listen failed (%d)", net::last_socket_error()));
            close_socket(s.listener_v6);
            s.listener_v6 = invalid_socket;
        }
    }
    log.push_back(format_log_line("Local proxy listening on port %d", tcp_relay_port));
    return true;
}

void tcp_relay_close() {
    relay_state& s = relays();
    close_socket(s.listener_v4);
    close_socket(s.listener_v6);
    s.listener_v4 = s.listener_v6 = invalid_socket;
}

void tcp_relay_thread() {
    relay_state& s = relays();
    while (is_running()) {
        socket_handle listeners[2] = {s.listener_v4, s.listener_v6};
        const size_t count = s.listener_v6 != invalid_socket ? 2 : 1;
        bool ready[2] = {false, false};
        if (net::wait_readable(std::span(listeners, count), listener_wait_ms, std::span(ready, count)) &&
            is_running()) {
            if (ready[0]) accept_one(s.listener_v4, false);
            if (ready[1]) accept_one(s.listener_v6, true);
        }
        reap_finished();
    }
    tcp_relay_close();
    end_all_connections();
}

}  // namespace vqb
