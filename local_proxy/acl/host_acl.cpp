/*
 * Parses host rules into one process-wide match tree and looks names up in it. Rules and queries
 * are both reversed, so a shared domain ending becomes a shared beginning: example.org is stored
 * as gro.elpmaxe. The tree must be created before lines are parsed, and freeing it resets the
 * pointer so that it can be created anew.
 */
#include "acl/host_acl.h"

#include <algorithm>

#include "acl/acl_rule_fields.h"
#include "acl/match_tree.h"

namespace {

constexpr size_t kMaxHostName = 255;

match_tree* host_tree = nullptr;

}  // namespace

bool host_acl_create() {
    if (!host_tree) host_tree = match_tree_init();
    return host_tree != nullptr;
}

void host_acl_shrink() { match_tree_shrink(host_tree); }

void host_acl_free() {
    match_tree_free(host_tree);
    host_tree = nullptr;
}

int parse_host_acl_line(std::string_view line) {
    if (line.starts_with('$')) line.remove_prefix(1);
    const bool wildcard = line.starts_with('*');
    if (wildcard) line.remove_prefix(1);

    std::string_view group;
    if (const size_t q = line.find('?'); q != std::string_view::npos) {
        group = line.substr(q + 1);
        line = line.substr(0, q);
    }
    // A name alone (no ":" and no "?") is a listed name with action 0.
    int action = 0;
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        // A node keeps four bits for the action, so 18 becomes 2 and -1 becomes 15.
        action = acl_rule_number(line.substr(colon + 1)) & 0xF;
        line = line.substr(0, colon);
    }
    if (line.empty() || line.size() > kMaxHostName) return 0;

    char reversed[kMaxHostName];
    std::reverse_copy(line.begin(), line.end(), reversed);
    return match_tree_insert(host_tree, reversed, line.size(), wildcard, action, acl_group_number(group));
}

int host_acl_match(const char* name, size_t len) {
    if (!host_tree || !name || len < 1) return -1;
    len = std::min(len, kMaxHostName);
    char reversed[kMaxHostName];
    std::reverse_copy(name, name + len, reversed);
    return match_tree_match(host_tree, reversed, len, true, nullptr);
}
