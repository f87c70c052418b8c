// The program's commands by name. A command of the page's vocabulary that is
// not listed here answers "not found" until its body is registered here.
#include "dispatcher.h"
#include "proxy_config.h"
#include "system_commands.h"
#include "udp_check.h"
#include "udp_client.h"

std::span<const command_entry> app_commands() {
    static const command_entry commands[] = {
        {"safe_quit", safe_quit},
        {"get_exe_path", get_exe_path},
        {"get_system_root", get_system_root},
        {"get_proxy_config", get_proxy_config},
        {"get_a_available_port", get_a_available_port},
        {"send_udp_request", send_udp_request},
        {"udp_check", udp_check},
    };
    return commands;
}
