/*
 * Passes console control events to the stored handler; with none stored, or one that declines, the
 * answer is FALSE and the system asks its next handler. Preparing and finishing do nothing, as the
 * system brings its own thread.
 */
#include <windows.h>

#include <atomic>

#include "stop_signals.h"

namespace vqcli {

namespace {

std::atomic<control_handler> g_handler{nullptr};

BOOL WINAPI system_ctrl_handler(DWORD control_type) {
    const control_handler handler = g_handler.load();
    return handler && handler(control_type) ? TRUE : FALSE;
}

}  // namespace

void prepare_stop_signals() {}

void install_stop_handler(control_handler handler) {
    g_handler.store(handler);
    SetConsoleCtrlHandler(system_ctrl_handler, TRUE);
}

void finish_stop_signals() {}

}  // namespace vqcli
