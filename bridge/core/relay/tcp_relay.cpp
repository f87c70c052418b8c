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
// then waits without limit, watched by keep-alive.
constexpr uint32_t setup_timeout_ms = 30000;
// Short waits, so a stop is noticed well within the stop's bounded wait for the thread.
constexpr uint32_t listener_wait_ms = 200;
// How long a direction waits for bytes before it looks whether the other
// direction failed or the relay stops: ending a socket's receiving wakes a
// blocked receive on POSIX, and this bounds the wait wherever it does not.
constexpr uint32_t failure_check_ms = 500;

#ifdef VQBRIDGE_TEST_SEAMS
std::atomic<bool> g_connection_thread_fails{false};
std::atomic<bool> g_copy_thread_fails{false};
std::atomic<bool> g_stop_wakes_nothing{false};
bool connection_thread_may_start() { return !g_connection_thread_fails.load(); }
bool copy_thread_may_start() { return !g_copy_thread_fails.load(); }
bool stop_wakes_connections() { return !g_stop_wakes_nothing.load(); }
#else
constexpr bool connection_thread_may_start() { return true; }
constexpr bool copy_thread_may_start() { return true; }
constexpr bool stop_wakes_connections() { return true; }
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
    // A side failed: both sockets reset when closed, and no orderly end is
    // passed on any more.
    std::atomic<bool> aborted{false};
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
    for (socket_handle s : {c.client, c.proxy}) {
        if (s == invalid_socket) continue;  // a proxy side never opened
        net::reset_on_close(s);
        if (wake_directions) net::shutdown_receiving(s);
    }
}

// One direction. End of stream is passed on as a shutdown of the other
// socket's sending side, so a half-closing peer still gets its answer; a
// failure ends both directions with a reset. An abort (the other
// direction's, or the stop's) ends it on the next turn, whether or not a
// shutdown woke its wait.
void copy_direction(relay_connection& c, socket_handle from, socket_handle to) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[copy_buffer_size]);
    if (buffer != nullptr) {
        for (;;) {
            if (c.aborted.load()) return;
            const socket_handle waited[1] = {from};
            bool ready[1] = {false};
            if (!net::wait_readable(waited, failure_check_ms, ready)) continue;
            const long n = net::receive_some(from, buffer.get(), copy_buffer_size);
            if (n == 0) {
                // Also how the other direction's abort wakes this one.
                if (!c.aborted.load()) net::shutdown_sending(to);
                return;
            }
            if (n < 0 || !net::send_all(to, std::span(buffer.get(), static_cast<size_t>(n)))) break;
        }
    }
    abort_connection(c);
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

int request_destination(const relay_connection& c) {
    const char* user = c.entry.process_name[0] != '\0' ? c.entry.process_name : nullptr;
    char name[256];
    if (c.ipv6) {
        if (dns_reverse_lookup_v6(c.entry.real_destination, name))
            return socks5_connect_domain(c.proxy, name, c.entry.real_port, user);
        return socks5_connect_ipv6(c.proxy, c.entry.real_destination, c.entry.real_port, user);
    }
    uint32_t address;
    std::memcpy(&address, c.entry.real_destination.data(), 4);
    if (dns_reverse_lookup_v4(address, name)) return socks5_connect_domain(c.proxy, name, c.entry.real_port, user);
    return socks5_connect_ipv4(c.proxy, address, c.entry.real_port, user);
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
    net::tune_tcp_socket(c.proxy, relay_buffer_size, setup_timeout_ms);
    net::tune_tcp_socket(c.client, relay_buffer_size, setup_timeout_ms);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxy.port);
    to.sin_addr.s_addr = address;
    if (!net::connect_within(c.proxy, reinterpret_cast<const sockaddr*>(&to), sizeof to, setup_timeout_ms,
                             &keep_waiting)) {
        log_message("[RELAY] Failed to connect to proxy %s:%d (%d)", proxy.host, int{proxy.port},
                    net::last_socket_error());
        return false;
    }
    if (request_destination(c) != 0) return false;
    // Established: a direction may stay silent for as long as the program
    // likes; keep-alive ends the connection when a peer is gone.
    for (socket_handle s : {c.client, c.proxy}) {
        net::set_receive_timeout(s, 0);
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

void run_connection(void* context) {
    relay_connection& c = *static_cast<relay_connection*>(context);
    // The program's connection is already accepted: one that cannot be carried
    // has failed, and an empty orderly end would pass for a complete answer.
    if (!open_proxy_side(c) || !copy_both_directions(c)) abort_connection(c);
    if (!c.aborted.load()) {
        net::shutdown_both(c.client);
        std::lock_guard lock(relays().lock);
        if (c.proxy != invalid_socket) net::shutdown_both(c.proxy);
    }
    c.finished.store(true);
}

void release(relay_connection& c) {
    if (c.thread != nullptr) join_native_thread(*c.thread);
    close_socket(c.client);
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

void end_all_connections() {
    std::list<std::unique_ptr<relay_connection>> all;
    {
        std::lock_guard lock(relays().lock);
        relays().stopping = true;
        // A connection still open is cut short: both peers see a reset, not
        // an end that would pass the transfer off as complete. Ending the
        // sockets' receiving wakes the directions where the platform lets a
        // shutdown do that; the others see the abort at their next re-check.
        for (auto& c : relays().connections) abort_connection(*c, stop_wakes_connections());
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
