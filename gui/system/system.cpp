/*
 * Builds error texts and ends the process, running a mutex-guarded step that set_last_step stored
 * beforehand.
 */
#include "system/os_error.h"
#include "system/process.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace sys {
namespace {

std::mutex last_step_lock;
std::function<void()> last_step;

}  // namespace

std::string os_error::text() const { return os_error_message(code) + " (os error " + std::to_string(code) + ")"; }

void end_process(int code) {
    std::function<void()> step;
    {
        std::lock_guard hold(last_step_lock);
        // Copied under the lock but run outside it, so a step that calls set_last_step does not
        // deadlock.
        step = last_step;
    }
    if (step) step();
    std::_Exit(code);
}

void set_last_step(std::function<void()> step) {
    std::lock_guard hold(last_step_lock);
    last_step = std::move(step);
}

}  // namespace sys
