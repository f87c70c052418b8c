// Host rules: "$" ["*"] name [":" action] ["?" group], kept reversed in the
// process-wide match tree.
#pragma once

#include <cstddef>
#include <string_view>

// Parses and stores one host rule line (starting with "$"). 0 when stored or
// ignored (a name of 0 or more than 255 characters); -1 when the tree is
// missing or cannot grow, which stops the load.
int parse_host_acl_line(std::string_view line);

// The action of the longest matching host rule, or -1 when none matches or
// no rules are loaded. Matching is byte for byte (case-sensitive); names
// longer than 255 characters are matched by their first 255.
int host_acl_match(const char* name, size_t len);

// The tree is created by the first load, shrunk once it is complete and
// freed at teardown.
bool host_acl_create();
void host_acl_shrink();
void host_acl_free();
