/*
 * Parses the action number of a rule and keeps group texts in one process-wide table, handing out
 * numbers from 1 upwards that stay valid until acl_groups_free().
 */
#include "acl/acl_rule_fields.h"

#include <deque>
#include <new>
#include <unordered_map>

namespace {

struct group_table {
    std::deque<std::string> texts;  // number n is texts[n - 1]; a deque never moves its elements
    std::unordered_map<std::string_view, uint32_t> by_text;  // views into `texts`
};

group_table& groups() {
    static group_table table;
    return table;
}

}  // namespace

int32_t acl_rule_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    // Unsigned arithmetic wraps without undefined behaviour: "4294967298" gives 2, and "-1" gives
    // 0u - 1, which converts to -1.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

uint32_t acl_group_number(std::string_view text) {
    if (text.empty()) return 0;
    group_table& g = groups();
    if (auto it = g.by_text.find(text); it != g.by_text.end()) return it->second;
    try {
        g.texts.emplace_back(text);
        const auto number = static_cast<uint32_t>(g.texts.size());
        try {
            // The key must view the stored string, not the caller's text, which may not outlive
            // the call.
            g.by_text.emplace(g.texts.back(), number);
        } catch (const std::bad_alloc&) {
            // Undoes the append, so that no stored text has a number the index lacks.
            g.texts.pop_back();
            return 0;
        }
        return number;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

const std::string* acl_group_text(uint32_t number) {
    const group_table& g = groups();
    return number >= 1 && number <= g.texts.size() ? &g.texts[number - 1] : nullptr;
}

void acl_groups_free() {
    group_table& g = groups();
    // Cleared first, as its keys are views into the strings of texts.
    g.by_text = {};
    g.texts = {};
}
