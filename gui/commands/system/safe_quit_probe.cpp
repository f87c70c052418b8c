// Test program: leaves text in standard output's buffer, then calls safe_quit,
// which must flush it and end the process before anything below runs, once
// the process's last step has run.
#include <cstdio>

#include "commands/command_table.h"
#include "system/process.h"

namespace {

struct reports_destruction {
    ~reports_destruction() { std::fputs(" static destructor ran", stdout); }
} on_exit;

}  // namespace

int main() {
    using namespace qmvacc;
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::fputs("written before safe_quit", stdout);
    sys::set_last_step([] {
        std::fputs(", then the last step", stdout);
        std::fflush(stdout);
    });
    command_runtime runtime;
    command_call call{"safe_quit", json::object(), answer_channel([](answer_kind, std::string) {
                          std::fputs(" answered", stdout);
                      })};
    dispatch_app_command(runtime, call);
    std::fputs(" returned", stdout);
    return 3;
}
