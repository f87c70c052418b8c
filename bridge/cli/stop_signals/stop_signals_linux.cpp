/*
 * Turns stop signals into plain calls of the installed handler. Preparing blocks the signals and
 * starts a thread that waits for them with sigwait; installing merely stores the handler for that
 * thread to read. Since the handler runs on an ordinary thread, it may block or take locks, which
 * a real signal handler must not.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "stop_signals.h"

namespace vqcli {

namespace {

std::atomic<control_handler> g_handler{nullptr};
std::atomic<bool> g_finishing{false};
std::thread g_thread;

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

uint32_t control_type_of(int signo) { return signo == SIGINT ? 0 : 2; }

// What the signal would have done without us: end the process.
void default_effect(int signo) {
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    // Unblocked after the default action is back and in this thread alone; while blocked, the
    // raised signal would just stay pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signo);
}

void signal_thread() {
    const sigset_t set = stop_signal_set();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (g_finishing.load()) return;
        const control_handler handler = g_handler.load();
        if (!handler || !handler(control_type_of(signo))) default_effect(signo);
    }
}

}  // namespace

void prepare_stop_signals() {
    // Blocked in every thread started from here on, the signals are taken by
    // the signal thread alone.
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_finishing.store(false);
    try {
        g_thread = std::thread(signal_thread);
    } catch (const std::system_error&) {
        // Without the thread nobody would take the blocked signals, so they get their default
        // effect back.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void install_stop_handler(control_handler handler) { g_handler.store(handler); }

void finish_stop_signals() {
    if (!g_thread.joinable()) return;
    // Set before the waking SIGINT, so the thread returns instead of passing that signal to the
    // handler.
    g_finishing.store(true);
    pthread_kill(g_thread.native_handle(), SIGINT);
    g_thread.join();
}

}  // namespace vqcli
