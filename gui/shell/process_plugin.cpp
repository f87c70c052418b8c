// process.exit {code}: ends the program at once; never answers.
#include <cstdio>
#include <iostream>

#include "shell/plugin_services.h"
#include "system/process.h"

namespace qmvacc {
namespace {

command_outcome exit_program(plugin_services&, const plugin_call& call) {
    const auto code = call.args.get<std::int32_t>("code");
    std::cout.flush();
    std::fflush(nullptr);
    sys::end_process(code);
}

constexpr plugin_entry process_entries[] = {
    {"process.exit", exit_program},
};

}  // namespace

std::span<const plugin_entry> process_plugin_commands() { return process_entries; }

}  // namespace qmvacc
