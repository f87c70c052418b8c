#include "control/lifecycle.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "base/platform.h"
#include "control/cleanup_thread.h"
#include "control/settings.h"
#include "divert/driver_service.h"
#include "dns/dns_hooks.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "engine/packet_loop.h"
#include "engine/report_list.h"
#include "engine/verdict_sets.h"
#include "owner/owner_lookup.h"
#include "policy/proxy_configs.h"
#include "policy/rule_list.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/run_state.h"
#include "runtime/setting_values.h"
#include "runtime/worker_thread.h"

namespace vqb {

namespace {

using std::chrono::milliseconds;

constexpr int16_t divert_priority = 123;
constexpr uint64_t queue_length = 16384;
constexpr uint64_t queue_time_ms = 2000;
constexpr uint64_t queue_size = 33553920;
constexpr milliseconds failed_start_wait{5000};
constexpr milliseconds stop_wait{1000};

#ifdef VQBRIDGE_TEST_SEAMS
std::atomic<bool> g_packet_thread_fails{false};
bool packet_thread_may_start() { return !g_packet_thread_fails.load(); }
#else
constexpr bool packet_thread_may_start() { return true; }
#endif

struct lifecycle_state {
    std::mutex control;  // one Start or Stop at a time
    worker_thread packet;
    worker_thread tcp_relay;
    worker_thread cleanup;
    worker_thread udp_relay;
};

lifecycle_state& lifecycle() {
    static no_destructor<lifecycle_state> instance;
    return *instance;
}

std::atomic<uint32_t> g_last_start_error{0};
std::atomic<int32_t> g_last_start_error_fatal{0};

// Driver open errors after which a retry cannot succeed.
bool is_fatal_open_error(uint32_t error) {
    switch (error) {
        case win_error::file_not_found:
        case win_error::access_denied:
        case win_error::invalid_parameter:
        case win_error::invalid_image_hash:
        case win_error::driver_failed_prior_unload:
        case win_error::service_disabled:
        case win_error::driver_blocked:
            return true;
        default:
            return false;
    }
}

void join_start_workers(milliseconds limit, bool join = true) {
    lifecycle_state& s = lifecycle();
    for (worker_thread* w : {&s.tcp_relay, &s.cleanup, &s.udp_relay}) w->wait_and_release(limit, join);
}

// What a run's packet thread leaves behind for that run: its flows'
// connection entries, the reports it made, the owners it looked up and the
// ports' verdicts. Emptied only when no worker of any run is left to write
// them: an entry written after the emptying would reach the next run.
void clear_run_tables() {
    clear_connections();
    report_list_clear();
    pid_cache_clear();
    clear_all_verdicts();
}

bool udp_relay_wanted() {
    std::shared_lock lock(rules_lock());
    for (const proxy_config& c : proxy_configs_locked())
        if (c.host[0] != '\0' && c.port != 0) return true;
    return false;
}

std::vector<std::string> start_summary(bool loopback) {
    std::vector<std::string> lines;
    std::shared_lock lock(rules_lock());
    lines.emplace_back("Ravenlink started");
    lines.push_back(format_log_line("WinDivert loopback filter: %s", loopback ? "on" : "off"));
    if (stun_blocking())
        lines.push_back(format_log_line("STUN block: on (processes: %s; whitelist exempt)", stun_processes_locked()));
    if (doh_addresses_present_locked())
        lines.push_back(format_log_line("DoH block: on (processes: %s; TCP/UDP 443 -> %s; whitelist exempt)",
                                        doh_processes_locked(), doh_addresses_locked()));
    lines.push_back(format_log_line("Local relay: localhost:%d", tcp_relay_port));
    for (const proxy_config& c : proxy_configs_locked())
        lines.push_back(format_log_line("Proxy config ID %u: socks5://%s:%u", c.id, c.host, unsigned{c.port}));
    if (proxy_configs_locked().empty()) lines.emplace_back("Warning: No proxy configs configured");
    for (const proxy_rule* r = first_rule_locked(); r; r = r->next.get()) {
        const char* action = r->action == static_cast<int32_t>(rule_action::proxy)   ? "PROXY"
                             : r->action == static_cast<int32_t>(rule_action::block) ? "BLOCK"
                                                                                    : "DIRECT";
        lines.push_back(format_log_line("Rule: %s -> %s", r->process, action));
    }
    if (first_rule_locked() == nullptr) lines.emplace_back("No rules configured - all traffic will be direct");
    return lines;
}

}  // namespace

namespace {

// Lines of a Start or Stop, handed to the log callback only after the control
// mutex is released: a callback may itself call Start or Stop. Declared before
// the lock guard, it outlives it.
class deferred_log {
public:
    deferred_log() = default;
    deferred_log(const deferred_log&) = delete;
    deferred_log& operator=(const deferred_log&) = delete;
    ~deferred_log() {
        for (const std::string& line : lines_) log_message("%s", line.c_str());
    }
    void add(std::string line) { lines_.push_back(std::move(line)); }
    void add_all(std::vector<std::string> lines) {
        for (std::string& line : lines) lines_.push_back(std::move(line));
    }

private:
    std::vector<std::string> lines_;
};

void stop_driver_service_logged(deferred_log& log) {
    if (stop_driver_service()) log.add("vq_redir driver stop requested");
}

// A parameter the driver refuses leaves its default in place: the run goes on.
void set_queue_params(divert_handle handle, deferred_log& log) {
    struct {
        divert_param param;
        uint64_t value;
        const char* name;
    } const params[] = {{divert_param::queue_length, queue_length, "queue length"},
                        {divert_param::queue_time, queue_time_ms, "queue time"},
                        {divert_param::queue_size, queue_size, "queue size"}};
    for (const auto& p : params)
        if (const uint32_t error = divert().set_param(handle, p.param, p.value); error != 0)
            log.add(format_log_line("Failed to set the vq_redir %s to %llu: error=%lu", p.name,
                                    static_cast<unsigned long long>(p.value), static_cast<unsigned long>(error)));
}

}  // namespace

int32_t start_library() {
    lifecycle_state& s = lifecycle();
    deferred_log log;
    std::lock_guard control(s.control);
    if (is_running()) return 0;
    // A worker of an earlier run that outlived its stop's wait would otherwise
    // run on beside this run's workers.
    if (!wait_until_no_live_workers(stop_wait)) {
        log.add("Cannot start: threads of the previous run are still running");
        return 0;
    }
    // A stop that gave up waiting for a worker left the tables to this point.
    clear_run_tables();
    g_last_start_error.store(0);
    g_last_start_error_fatal.store(0);
    process_name_cache_clear();
    dns_clear_tables();
    const bool loopback = capture_loopback();
    const auto filter = build_packet_filter(loopback);
    // A start that cannot bind the relay port fails: announcing a relay that
    // is not there would leave every proxied connection refused.
    std::vector<std::string> relay_lines;
    const bool relay_open = tcp_relay_open(relay_lines);
    log.add_all(std::move(relay_lines));
    if (!relay_open) {
        log.add(format_log_line("Cannot start: the local relay port %d cannot be bound", tcp_relay_port));
        return 0;
    }
    set_running(true);

    if (!s.tcp_relay.start(&tcp_relay_thread)) {
        set_running(false);
        tcp_relay_close();
        return 0;
    }
    if (!s.cleanup.start(&cleanup_thread) || (udp_relay_wanted() && !s.udp_relay.start(&udp_relay_thread))) {
        set_running(false);
        join_start_workers(failed_start_wait);
        return 0;
    }
    std::this_thread::sleep_for(milliseconds(500));  // the relays bind their ports meanwhile

    divert_handle handle = nullptr;
    const uint32_t error = divert().open(filter.data(), divert_layer::network, divert_priority, 0, handle);
    if (error != 0) {
        log.add(format_log_line("Failed to open vq_redir driver: error=%lu", static_cast<unsigned long>(error)));
        set_running(false);
        stop_driver_service_logged(log);
        const bool fatal = is_fatal_open_error(error);
        g_last_start_error.store(error);
        g_last_start_error_fatal.store(fatal ? 1 : 0);
        // After a fatal error the host ends its process: the workers are let go.
        join_start_workers(fatal ? milliseconds(0) : failed_start_wait, !fatal);
        return 0;
    }
    set_current_divert_handle(handle);
    set_queue_params(handle, log);

    lend_handle_to_packet_loop();
    if (!packet_thread_may_start() || !s.packet.start(&packet_loop_thread)) {
        packet_loop_not_started();
        set_running(false);
        stop_driver_service_logged(log);
        join_start_workers(failed_start_wait);
        return 0;
    }
    update_rules_active();
    log.add_all(start_summary(loopback));
    return 1;
}

int32_t stop_library() {
    lifecycle_state& s = lifecycle();
    deferred_log log;
    std::lock_guard control(s.control);
    const bool was_running = is_running();
    set_running(false);
    stop_driver_service_logged(log);
    if (!was_running) return 0;
    // Workers are joined (the packet thread already, by the driver's stop): on
    // Windows they hold the module, so an unload never waits here for them; on
    // Linux joining inside the unload hook is safe.
    for (worker_thread* w : {&s.tcp_relay, &s.cleanup, &s.udp_relay}) w->wait_and_release(stop_wait);
    // A worker that outlived its wait may still write the tables; the next
    // start, which begins only once every worker has ended, empties them then.
    if (wait_until_no_live_workers(milliseconds(0))) clear_run_tables();
    log.add("Ravenlink stopped");
    return 1;
}

#ifdef VQBRIDGE_TEST_SEAMS
void set_lifecycle_faults(lifecycle_faults faults) { g_packet_thread_fails.store(faults.packet_thread_fails); }
#endif

uint32_t last_start_error() { return g_last_start_error.load(); }

int32_t last_start_error_fatal() { return g_last_start_error_fatal.load(); }

bool stop_driver_service() {
    if (const divert_handle handle = take_current_divert_handle()) {
        // Only the receive side: what the thread still takes from the queue
        // is re-injected as usual.
        divert().shutdown(handle, divert_shutdown::receive);
        lifecycle().packet.wait_and_release(stop_wait);
        close_divert_handle(handle);
    }
    return service_manager().stop("vq_redir");
}

void library_load() {
    set_own_process_id(current_process_id());
    socket_library_start();
}

void library_unload(unload_kind kind) {
    // At process exit the other threads are gone and may have left any lock
    // held; the process's end frees everything.
    if (kind == unload_kind::process_exit) return;
    socket_library_stop();
    if (is_running()) stop_library();
    close_all_associations();
    free_all_rules();
    // Nothing the library holds may outlive it.
    set_block_doh(nullptr, nullptr);
    clear_run_tables();
    process_name_cache_clear();
    dns_clear_tables();
    release_platform_divert_driver();
}

}  // namespace vqb
