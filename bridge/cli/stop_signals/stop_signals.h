// Stands in for the console control handler. On Windows, Ctrl+C, Ctrl+Break
// and the closing of the console reach the installed handler on a thread the
// system provides; on Linux SIGINT, SIGTERM and SIGHUP reach it on a thread of
// our own as control types 0, 2 and 2. Until a handler is installed they have
// the system's default effect.
#pragma once

#include <cstdint>

namespace vqcli {

// Answers whether the control type was handled.
using control_handler = bool (*)(uint32_t control_type);

// Before any other thread starts (Linux hands the signals to its own thread).
void prepare_stop_signals();
void install_stop_handler(control_handler handler);
// Ends what prepare started. The handler stays installed: a request that
// arrives while the program ends is still taken by it (on Linux it is held
// back once the signal thread has ended).
void finish_stop_signals();

// prepare_stop_signals and finish_stop_signals for a scope.
class stop_signals_scope {
public:
    stop_signals_scope() { prepare_stop_signals(); }
    stop_signals_scope(const stop_signals_scope&) = delete;
    stop_signals_scope& operator=(const stop_signals_scope&) = delete;
    ~stop_signals_scope() { finish_stop_signals(); }
};

}  // namespace vqcli
