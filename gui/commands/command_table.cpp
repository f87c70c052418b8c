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

namespace {

// Each command's argument keys, in the order its body reads them.
using enum argument_type;
constexpr argument_key port_range[] = {{"start", uint16}, {"end", uint16}};
constexpr argument_key http_request_args[] = {{"request", http_request}};
constexpr argument_key udp_request_args[] = {{"serverAddr", text}, {"httpRequest", http_request}};
constexpr argument_key host_and_port[] = {{"host", text}, {"port", uint16}};
constexpr argument_key timestamp_args[] = {{"t", uint64}};
constexpr argument_key path_args[] = {{"path", text}};
constexpr argument_key admin_command_args[] = {{"program", text}, {"args", text_list}, {"cwd", optional_text}};

}  // namespace

std::span<const command_entry> app_commands() {
    static const command_entry commands[] = {
        {"safe_quit", safe_quit},
        {"get_exe_path", get_exe_path},
        {"get_system_root", get_system_root},
        {"get_proxy_config", get_proxy_config},
        {"get_a_available_port", get_a_available_port, port_range},
        {"send_http_request", send_http_request, http_request_args},
        {"send_udp_request", send_udp_request, udp_request_args},
        {"udp_check", udp_check, host_and_port},
        {"get_ipv6_from_native", get_ipv6_from_native},
        {"fetch_data", fetch_data, timestamp_args},
        {"get_sign_salt", get_sign_salt},
        {"get_start_app_info", get_start_app_info, path_args},
        {"get_exe_icon", get_exe_icon, path_args},
        {"run_admin_command", run_admin_command, admin_command_args},
    };
    return commands;
}

bool dispatch_app_command(command_runtime& runtime, command_call& call) {
    return dispatch_command(app_commands(), runtime, call);
}

}  // namespace qmvacc
