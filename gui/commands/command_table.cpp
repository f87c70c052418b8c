// The program's commands by name. A command of the page's vocabulary that is
// not listed here answers "not found" until its body is registered here.
#include "commands/command_table.h"

#include "commands/http/http_client.h"
#include "commands/probes/ipv6_probe.h"
#include "commands/powershell/elevated_start.h"
#include "commands/powershell/exe_icon.h"
#include "commands/powershell/start_app_info.h"
#include "commands/proxy/proxy_config.h"
#include "commands/service/service_commands.h"
#include "commands/system/system_commands.h"
#include "commands/probes/udp_check.h"
#include "commands/udp_relay/udp_client.h"

namespace qmvacc {

std::span<const command_entry> app_commands() {
    static const command_entry commands[] = {
        {"safe_quit", safe_quit},
        {"get_exe_path", get_exe_path},
        {"get_system_root", get_system_root},
        {"get_proxy_config", get_proxy_config},
        {"get_a_available_port", get_a_available_port},
        {"send_http_request", send_http_request},
        {"send_udp_request", send_udp_request},
        {"udp_check", udp_check},
        {"get_ipv6_from_native", get_ipv6_from_native},
        {"fetch_data", fetch_data},
        {"get_sign_salt", get_sign_salt},
        {"get_start_app_info", get_start_app_info},
        {"get_exe_icon", get_exe_icon},
        {"run_admin_command", run_admin_command},
    };
    return commands;
}

bool dispatch_app_command(command_runtime& runtime, command_call& call) {
    return dispatch_command(app_commands(), runtime, call);
}

}  // namespace qmvacc
