// The page's permission set: which plugin commands the window "main" may
// call, from its own content only, and under which command scope. The
// program's own commands are not in it; the shell never checks them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmvacc {

// Where a page call comes from: the program's embedded content, or a page
// loaded from an outside address.
enum class call_origin { own_content, outside };

// A plugin command is called as "<plugin>.<command>".
struct allowed_command {
    std::string_view name;
    int scope = 0;  // 0: none; else the number of a command scope
};

// The shell's plugins, the built-in ones included.
std::span<const std::string_view> shell_plugins();
// The allowed plugin commands, plugin by plugin; no name twice.
std::span<const allowed_command> allowed_commands();

struct permission_entry {
    std::string command;
    std::string window_pattern;
    bool own_content_only = true;
    int scope = 0;
};

struct permission_set {
    std::vector<permission_entry> entries;
};

// Every allowed command for windows matching `window_pattern`, own content only.
permission_set resolve_permissions(std::string_view window_pattern);

// Whether `name` addresses one of the shell's plugins.
bool is_plugin_command(std::string_view name);

enum class permission_verdict {
    allowed,
    not_plugin_command,  // the program's own command, or no command at all
    not_allowed,         // a plugin command the set does not list
    other_window,
    outside_content,
};

struct permission_decision {
    permission_verdict verdict = permission_verdict::not_allowed;
    int scope = 0;
};

permission_decision check_permission(const permission_set& set, std::string_view command,
                                     std::string_view window_label, call_origin origin);

// What the page's promise rejects with for a refused plugin command.
std::string permission_refusal_text(permission_verdict verdict, std::string_view command,
                                    std::string_view window_label);

}  // namespace qmvacc
