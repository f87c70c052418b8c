/*
 * Decides which addresses and programs a page's command may use, from tables fixed at compile
 * time. A caller finds the scope by its number, then asks url_in_scope about an address or
 * resolve_program about a named program. Whatever matches no entry is refused. The open command is
 * apart from the tables and has a rule of its own.
 */
#include "shell/command_scopes.h"

#include <algorithm>
#include <array>
#include <regex>

#include "shell/pattern_match.h"

namespace qmvacc {
namespace {

constexpr url_scope_entry any_web_address[] = {{"https://**"}, {"http://**"}};

// Prints one new GUID without running the user's profile scripts or waiting for input.
constexpr std::string_view get_uuid_args[] = {"-NoProfile", "-NonInteractive", "-Command",
                                              "[guid]::NewGuid().ToString()"};
constexpr std::string_view find_velbo_args[] = {"/FO", "LIST", "/FI", "ImageName eq velbo.exe"};
constexpr std::string_view excluded_ports_args[] = {"interface", "ipv4", "show", "excludedportrange",
                                                    "protocol=tcp"};
constexpr std::string_view kill_velbo_args[] = {"/f", "/im", "velbo.exe"};
// No /f here, so taskkill asks the process to close instead of ending it by force.
constexpr std::string_view kill_bridge_args[] = {"/im", "vq_bridge_cli.exe"};

// Names are unique because resolve_program takes the first match. With page_args set, fixed_args
// is not used.
constexpr program_scope_entry executed_programs[] = {
    {.name = "get-uuid", .program = "powershell", .fixed_args = get_uuid_args},
    {.name = "find-velbo", .program = "tasklist", .fixed_args = find_velbo_args},
    {.name = "excludedportrange", .program = "netsh", .fixed_args = excluded_ports_args},
    {.name = "sysproxy", .program = "sysproxy", .fixed_args = {}, .page_args = true, .side_program = true},
    {.name = "kill-velbo", .program = "taskkill", .fixed_args = kill_velbo_args},
    {.name = "kill-vq-redir", .program = "taskkill", .fixed_args = kill_bridge_args},
};

constexpr program_scope_entry spawned_programs[] = {
    {.name = "velbo", .program = "velbo", .fixed_args = {}, .page_args = true, .side_program = true},
};

// Scopes are found by number, not by position. The spans point at the static arrays above, so they
// stay valid as long as the program runs.
constexpr std::array<command_scope, 7> scopes = {{
    {scope_fetch, any_web_address, {}},
    {scope_fetch_send, any_web_address, {}},
    {scope_fetch_read_body, any_web_address, {}},
    {scope_fetch_cancel, any_web_address, {}},
    {scope_fetch_cancel_body, any_web_address, {}},
    {scope_execute, {}, executed_programs},
    {scope_spawn, {}, spawned_programs},
}};

}  // namespace

std::span<const command_scope> command_scopes() { return scopes; }

const command_scope* find_command_scope(int number) {
    const auto it = std::find_if(scopes.begin(), scopes.end(), [&](const command_scope& s) { return s.number == number; });
    return it == scopes.end() ? nullptr : &*it;
}

// A scope without address patterns, such as scope_execute, allows no address.
bool url_in_scope(const command_scope& scope, std::string_view url) {
    return std::any_of(scope.urls.begin(), scope.urls.end(),
                       [&](const url_scope_entry& entry) { return pattern_matches(entry.url, url); });
}

std::variant<resolved_program, scope_refusal> resolve_program(const command_scope& scope, const program_call& call) {
    const auto entry = std::find_if(scope.programs.begin(), scope.programs.end(),
                                    [&](const program_scope_entry& e) { return e.name == call.name; });
    if (entry == scope.programs.end()) return scope_refusal{"program not allowed by the scope: " + call.name};
    // The flag must agree in both directions: "sysproxy" without it is refused, and so is
    // "get-uuid" with it.
    if (entry->side_program != call.side_program) {
        return scope_refusal{"the side-program flag does not match the scope entry " + call.name};
    }
    resolved_program resolved{std::string(entry->program), {}, entry->side_program};
    if (entry->page_args) {
        resolved.args = call.args;
        return resolved;
    }
    // Arguments passed to a fixed entry are refused, not dropped. "kill-velbo" with none resolves
    // to taskkill with /f /im velbo.exe.
    if (!call.args.empty()) return scope_refusal{"arguments not allowed by the scope entry " + call.name};
    resolved.args.assign(entry->fixed_args.begin(), entry->fixed_args.end());
    return resolved;
}

bool open_target_allowed(std::string_view target) {
    // \w+ and the closing .+ each need a character, so "tel:5" fails and "tel:55" passes. Being
    // static, the expression is compiled once, on the first call.
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target.begin(), target.end(), rule);
}

}  // namespace qmvacc
