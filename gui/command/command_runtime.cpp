#include "command/command_runtime.h"

#include <algorithm>
#include <thread>

namespace qmvacc {

namespace {

// Blocking work is rare and short-lived apart from child programs waiting
// for the user; a handful of threads covers it.
constexpr std::size_t blocking_threads = 8;

std::size_t worker_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

command_runtime::command_runtime() : workers_(worker_threads()), blocking_(blocking_threads) {}

command_runtime::~command_runtime() {
    workers_.join();
    blocking_.join();
}

}  // namespace qmvacc
