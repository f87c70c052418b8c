// Fields shared by host and IP rules: the action number and the group text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The decimal number at the start of `text` as atoi reads it (leading blanks,
// a sign, digits up to the first other character; none gives 0), taken
// modulo 2^32, so the low bits a rule keeps are those of the written number.
int32_t acl_rule_number(std::string_view text);

// Group texts ("host:port" targets joined by "&") are kept once each and
// referred to by number from 1; an empty text, or one that cannot be stored,
// is 0. Routing never reads them.
uint32_t acl_group_number(std::string_view text);
// The text of a group number, or nullptr.
const std::string* acl_group_text(uint32_t number);
void acl_groups_free();
