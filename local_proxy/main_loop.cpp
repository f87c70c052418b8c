/*
 * Runs the proxy from start to end: it reads the options, hands them to the layers, prepares the
 * cipher and the event loop, starts ACL, TCP, DNS and UDP in turn and then blocks in the loop.
 * SIGINT, SIGTERM, the time limit and request_loop_stop all end in stop_loop_cb on the loop's
 * thread, which only breaks the loop; the freeing follows after ev_run has returned. A start that
 * fails half way goes through the same teardown. The state is global, so one run at a time is
 * allowed.
 */
#include "main_loop.h"

#include <ev.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "acl/acl_config.h"
#include "acl/acl_runtime.h"
#include "common/log.h"
#include "common/run_state.h"
#include "options.h"
#include "key_decode.h"
#include "dns/dns_cache.h"
#include "dns/dns_config.h"
#include "dns/dns_resolver.h"
#include "crypto/cipher_suite.h"
#include "crypto/crypto_bytes.h"
#include "relay/relay_config.h"
#include "relay/tcp_listener.h"
#include "relay/udp_relay.h"
#include "relay/user_stat.h"

namespace {

using stop_callback = void (*)(struct ev_loop*);

// Run guard.
std::mutex run_mutex;
bool active = false;

// Loop state. Lock order: loop_state_mutex, then loop_control_mutex.
std::mutex loop_state_mutex;
// Set only between the start of a run and its teardown; read and written under loop_state_mutex.
struct ev_loop* run_loop = nullptr;

// Loop control. The stop watcher's loop pointer is read by the SIGINT
// handler without a lock, hence atomic.
std::mutex loop_control_mutex;
ev_async stop_watcher;
ev_signal sigint_watcher;
ev_signal sigterm_watcher;
stop_callback registered_stop_cb = nullptr;
std::atomic<struct ev_loop*> stop_watcher_loop{nullptr};
bool loop_control_installed = false;
void (*previous_sigint_handler)(int) = SIG_DFL;

ev_timer max_duration_timer;

void stop_watcher_cb(struct ev_loop* loop, ev_async*, int) {
    if (registered_stop_cb) registered_stop_cb(loop);
}

void loop_signal_cb(struct ev_loop* loop, ev_signal*, int revents) {
    if ((revents & EV_SIGNAL) && registered_stop_cb) registered_stop_cb(loop);
}

// A signal can interrupt any code, so the handler does no more than wake the loop. ev_async_send
// may be called from a signal handler, and the real work happens later in stop_watcher_cb.
void sigint_handler(int) {
    if (struct ev_loop* loop = stop_watcher_loop.load()) ev_async_send(loop, &stop_watcher);
}

void init_loop_control(struct ev_loop* loop, stop_callback cb) {
    registered_stop_cb = cb;
    ev_async_init(&stop_watcher, stop_watcher_cb);
    ev_async_start(loop, &stop_watcher);
    {
        std::lock_guard lock(loop_control_mutex);
        // Published only after the watcher has been started, so whoever finds a loop here can send
        // to a working watcher.
        stop_watcher_loop = loop;
    }
    ev_signal_init(&sigint_watcher, loop_signal_cb, SIGINT);
    ev_signal_init(&sigterm_watcher, loop_signal_cb, SIGTERM);
    previous_sigint_handler = signal(SIGINT, sigint_handler);
    ev_signal_start(loop, &sigterm_watcher);
}

void free_loop_control(struct ev_loop* loop) {
    {
        std::lock_guard lock(loop_control_mutex);
        // Cleared before the watcher is stopped. As request_loop_stop holds the same mutex while
        // sending, it has either finished by now or will find null.
        stop_watcher_loop = nullptr;
    }
    // SIG_ERR means that installing the handler failed, and it is no handler that could be put
    // back.
    signal(SIGINT, previous_sigint_handler == SIG_ERR ? SIG_DFL : previous_sigint_handler);
    if (loop) {
        ev_async_stop(loop, &stop_watcher);
        ev_signal_stop(loop, &sigint_watcher);
        ev_signal_stop(loop, &sigterm_watcher);
    }
    registered_stop_cb = nullptr;
}

// Breaking is necessary because the loop would otherwise run on for as long as other watchers are
// active. The mutex is released before the listeners are stopped.
void stop_loop_cb(struct ev_loop* loop) {
    {
        std::lock_guard lock(loop_state_mutex);
        set_loop_running(false);
    }
    if (g_options.max_duration > 0) ev_timer_stop(loop, &max_duration_timer);
    stop_tcp_listeners(loop);
    ev_signal_stop(loop, &sigint_watcher);
    ev_signal_stop(loop, &sigterm_watcher);
    ev_break(loop, EVBREAK_ALL);
}

// Asks for the stop through the async watcher instead of calling stop_loop_cb, which locks
// loop_state_mutex itself and would deadlock here. request_loop_stop takes loop_control_mutex,
// which keeps to the lock order.
void max_duration_timeout_cb(struct ev_loop*, ev_timer*, int) {
    std::lock_guard lock(loop_state_mutex);
    if (loop_is_running() && run_loop) request_loop_stop();
}

int init_crypto_runtime() {
    velbo_options& o = g_options;
    if (!o.method) {
        LOGE("cipher method is NULL");
        return -5;
    }
    // With this method no cipher is created and the key option is not decoded, so it may be
    // absent.
    if (*o.method == "none") return 0;
    const char* decoded = vq_xor_decode(o.key ? o.key->c_str() : nullptr, nullptr);
    if (!decoded) {
        LOGE("decoded vq_key is NULL!");
        return -4;
    }
    // Copied, since the decoder's static buffer is overwritten by its next call. From here on the
    // option holds the plain key, which free_runtime wipes.
    o.key = std::string(decoded);
    g_crypto = crypto_init(o.key->c_str(), o.method->c_str());
    if (!g_crypto) {
        LOGE("initialize ciphers[%s] failed!", log_escape(*o.method).c_str());
        return -5;
    }
    return 0;
}

// Hands each layer the part of the options it needs.
void configure_layers(const velbo_options& o) {
    configure_acl({.ip_mode = o.ip_acl_mode,
                   .host_mode = o.host_acl_mode,
                   .ipv6_enable = o.ipv6_enable != 0,
                   .geoip_path = o.ipgeo_acl_conf,
                   .list_path = o.host_acl_conf,
                   .list_password = o.acl_password});
    configure_dns({.ipv6_enable = o.ipv6_enable != 0, .ipv6_first = o.ipv6_first != 0});
    configure_relay({.local_addrs = o.local_addrs,
                     .local_port = o.local_port,
                     .server_host = o.server_host,
                     .server_port = o.server_port,
                     .socks5_user = o.socks5_user,
                     .socks5_passwd = o.socks5_passwd,
                     .obfs = o.selected_obfs,
                     .user_stat_file = o.user_stat_file,
                     .ip_acl_mode = o.ip_acl_mode,
                     .host_acl_mode = o.host_acl_mode,
                     .ipv6_first = o.ipv6_first != 0});
}

// Without a resolver velbo still runs; direct names come from the cache only.
void init_dns_runtime(struct ev_loop* loop) {
    if (vq_udns_init(loop) != 0) LOGW("vq_udns_init failed, host resolve cache-only");
}

// Also called by fail_start at any stage, so every call in here has to cope with a layer that was
// never started. Flows and sessions go before the resolver and cache, and the loop is destroyed
// after all of them.
void free_runtime() {
    {
        std::lock_guard lock(loop_state_mutex);
        run_loop = nullptr;
        set_loop_running(false);
    }
    free_all_udp_flows();
    free_all_tcp_sessions();
    vq_udns_free();
    dns_cache_free();
    if (loop_control_installed) {
        // Yields the same default loop the run was started on. libev forgets it once destroyed, so
        // a later run gets a new one.
        struct ev_loop* loop = EV_DEFAULT;
        free_loop_control(loop);
        ev_loop_destroy(loop);
        loop_control_installed = false;
    }
    free_acl_runtime();
    close_user_stat();
    crypto_free(g_crypto);  // wipes the derived key
    g_crypto = nullptr;
    // Must come before the options are reset, which would give the memory back with the key still
    // in it.
    if (g_options.key) secure_memzero(g_options.key->data(), g_options.key->size());
    g_options = velbo_options{};
    configure_relay({});
    configure_dns({});
    configure_acl({});
}

// Called after the teardown, so that a new run cannot start while the old one is still resetting
// the globals.
void release_run_guard() {
    std::lock_guard lock(run_mutex);
    active = false;
}

// Logs the CLEANUP line, tears down and releases the run guard.
int fail_start(int code) {
    // The teardown makes calls that can change errno, and the log line should show the error that
    // made the start fail.
    const int saved_errno = errno;
    free_runtime();
    LOGE_AS("vq_local_main_loop", "CLEANUP::r=%d error=%s", code, strerror(saved_errno));
    release_run_guard();
    return code;
}

}  // namespace

// Only wakes the loop and returns before it has stopped. Without a run the pointer is null and
// nothing happens.
void request_loop_stop() {
    std::lock_guard lock(loop_control_mutex);
    if (struct ev_loop* loop = stop_watcher_loop.load()) ev_async_send(loop, &stop_watcher);
}

// Sets the hard limit along with the soft one. Raising it without the privilege gives -7, and an
// unprivileged process that has lowered it cannot raise it again.
int set_nofile(int n) {
    if (n < 1) return -6;
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(n);
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return 0;
    if (errno == EPERM) return -7;
    if (errno == EINVAL) return -8;
    return -9;
}

void xdaemon() { LOGW("daemon (-d) is not supported on this platform"); }

int vq_local_main_loop(int argc, char** argv, ready_callback ready, void* user_data) {
    {
        std::lock_guard lock(run_mutex);
        // Returns directly and not through fail_start, which would tear down the other run and
        // release its guard.
        if (active) {
            LOGW("vq_local_main_loop already active, ignore duplicate call");
            return -100;
        }
        active = true;
    }

    parse_argus(argc, argv);
    configure_layers(g_options);

    if (int r = init_crypto_runtime(); r != 0) {
        LOGE("init_crypto_runtime failed: r=%d", r);
        return fail_start(r);
    }

    srand(static_cast<unsigned>(time(nullptr)));
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGABRT, SIG_IGN);

    struct ev_loop* loop = EV_DEFAULT;
    {
        std::lock_guard lock(loop_state_mutex);
        run_loop = loop;
        set_loop_running(true);
    }
    init_loop_control(loop, stop_loop_cb);
    // From here on a failed start also removes the signal handling and destroys the loop.
    loop_control_installed = true;

    if (int r = init_acl_runtime(); r != 0) {
        LOGE("init_acl_runtime failed: r=%d", r);
        return fail_start(r);
    }

    if (g_options.daemon != 0) xdaemon();

    if (int r = set_nofile(1024); r != 0) {
        LOGE("set_nofile failed: r=%d", r);
        return fail_start(r);
    }

    if (int r = init_tcp_runtime(loop); r != 0) {
        LOGE("init_tcp_runtime failed: r=%d", r);
        return fail_start(r);
    }

    // The cache comes up before the resolver; free_runtime takes them down in the opposite order.
    dns_cache_init(loop);
    init_dns_runtime(loop);

    if (int r = init_udp_runtime(g_crypto); r != 0) return fail_start(r);

    if (g_options.max_duration > 0) {
        // The option is in minutes: 2 gives 120 seconds. A repeat of 0 lets the timer fire once.
        ev_timer_init(&max_duration_timer, max_duration_timeout_cb, g_options.max_duration * 60.0, 0.0);
        ev_timer_start(loop, &max_duration_timer);
    }

    if (ready) {
        const int listen_fd = first_tcp_listener_fd();
        // Runs on this thread before the loop does, so it delays the start until it returns. The
        // pointer is to a local variable and is valid only during the call.
        ready(&listen_fd, user_data);
    }

    ev_run(loop, 0);

    free_runtime();
    release_run_guard();
    return 0;
}
