/*
 * Runs a program through run_program and folds its ending into a single exit code.
 */
#include "system/child_process.h"

namespace sys {

os_result<captured_run> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<environment_entry>& extra) {
    auto done = run_program({program, args, {}, extra});
    if (!done) return done.error();
    const child_exit& exit = done->exit;
    // Without an exit code, signal 9 becomes 137, as shells report it.
    return captured_run{exit.code ? *exit.code : 128 + exit.signal.value_or(0), std::move(done->out),
                        std::move(done->err)};
}

}  // namespace sys
