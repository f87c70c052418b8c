#include "posix_console.h"

#include "pelorin_posix.h"

namespace {

// After a close, log-off or shut-down event Windows ends the process once
// the handler returns; waiting here gives velbo's teardown the time it needs
// (Windows itself allows about five seconds).
constexpr DWORD kCloseGraceMs = 10000;

// Console events are what Windows has of SIGINT and SIGTERM: Ctrl+C and
// Ctrl+Break stop velbo as SIGINT does, closing the console as SIGTERM does.
// The handler runs on a thread of its own; raise calls the installed signal
// handler there, and velbo's handlers only wake the event loop.
BOOL WINAPI console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        raise(SIGINT);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        raise(SIGTERM);
        Sleep(kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void install_console_signals() { SetConsoleCtrlHandler(console_event, TRUE); }
