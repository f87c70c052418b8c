// The command scopes of the permission set: the addresses the HTTP fetch
// commands may reach, and the named programs that execute (run to
// completion) and spawn (start a long-running child) may start. The page
// names an entry; it never names a program or a command line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmvacc {

inline constexpr int scope_fetch = 1;
inline constexpr int scope_fetch_send = 2;
inline constexpr int scope_fetch_read_body = 3;
inline constexpr int scope_fetch_cancel = 4;
inline constexpr int scope_fetch_cancel_body = 5;
inline constexpr int scope_execute = 6;
inline constexpr int scope_spawn = 7;

struct url_scope_entry {
    std::string_view url;  // a pattern
};

struct program_scope_entry {
    std::string_view name;     // what the page passes as the program
    std::string_view program;  // the program run, or the side program's name
    std::span<const std::string_view> fixed_args;
    bool page_args = false;  // the page's own arguments, any
    bool side_program = false;
};

// Every deny list of the set is empty, so a scope is its allow list.
struct command_scope {
    int number = 0;
    std::span<const url_scope_entry> urls;
    std::span<const program_scope_entry> programs;
};

std::span<const command_scope> command_scopes();
// nullptr for a number that names no scope.
const command_scope* find_command_scope(int number);

bool url_in_scope(const command_scope& scope, std::string_view url);

// What the page asks execute or spawn to run.
struct program_call {
    std::string name;
    std::vector<std::string> args;
    bool side_program = false;
};

struct resolved_program {
    std::string program;  // a side program's name, or the program to look up
    std::vector<std::string> args;
    bool side_program = false;
};

struct scope_refusal {
    std::string text;
};

// The program and arguments of the scope's entry `call.name`, or why the
// call is refused (no such entry, a side-program flag that differs from the
// entry's, arguments for an entry whose arguments are fixed).
std::variant<resolved_program, scope_refusal> resolve_program(const command_scope& scope, const program_call& call);

// The open command's own rule: mail, telephone, http and https addresses only.
bool open_target_allowed(std::string_view target);

}  // namespace qmvacc
