#include "acl/ip_acl.h"

#include <arpa/inet.h>

#include <cstring>

#include "acl/acl_rule_fields.h"
#include "common/address.h"
#include "common/log.h"

namespace {

struct ip_table {
    uint16_t heads[kIpAclHeads];  // index + 1 of the chain's first entry; 0 for none
    ip_acl_entry entries[kIpAclEntries];
    uint32_t filled;  // entries handed out since the last ip_acl_init
    bool overflow_reported;
};

ip_table table;  // zero-filled: valid and empty before any load

uint32_t head_of(uint32_t network) {
    uint8_t b[4];
    memcpy(b, &network, 4);
    const uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return (v ^ (v >> 17)) & 0xFFFF;
}

uint32_t mask_of(int prefix) { return htonl(0xFFFFFFFFu << (32 - prefix)); }

}  // namespace

void ip_acl_init() { memset(&table, 0, sizeof table); }

void parse_ip_acl_line(std::string_view line) {
    const size_t slash = line.find('/');
    if (slash == std::string_view::npos) {
        LOGW("buf[%s]", log_escape(line).c_str());
        return;
    }
    const std::string_view after_slash = line.substr(slash + 1);
    const int prefix = acl_rule_number(after_slash);
    if (prefix < 1 || prefix > 32) {
        LOGW("mask[%s]", log_escape(after_slash).c_str());
        return;
    }
    std::string_view rest = after_slash;
    std::string_view group;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        group = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    int action = 0;
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos)
        action = static_cast<int8_t>(acl_rule_number(rest.substr(colon + 1)) & 0xFF);

    uint32_t addr = 0;
    if (!parse_ipv4_text(line.substr(0, slash), reinterpret_cast<uint8_t*>(&addr))) return;

    if (table.filled >= kIpAclEntries) {
        if (!table.overflow_reported)
            LOGW("more than %u IP rules: the rest are skipped", static_cast<unsigned>(kIpAclEntries));
        table.overflow_reported = true;
        return;
    }
    const uint32_t index = table.filled++;
    ip_acl_entry& e = table.entries[index];
    e.mask = mask_of(prefix);
    e.network = addr & e.mask;
    e.used = 1;
    e.action = static_cast<int8_t>(action);
    e.group = acl_group_number(group);
    // At the head of its chain: of two rules for one network the later wins.
    uint16_t& head = table.heads[head_of(e.network)];
    e.next = head;
    head = static_cast<uint16_t>(index + 1);
}

int ip_acl_lookup(uint32_t addr) {
    for (int prefix = 32; prefix >= 8; --prefix) {
        const uint32_t mask = mask_of(prefix);
        const uint32_t network = addr & mask;
        uint32_t link = table.heads[head_of(network)];
        // Links only point to entries filled earlier, so a chain has no loop;
        // the step bound holds whatever the table's state.
        for (uint32_t steps = 0; link != 0 && steps < kIpAclEntries; ++steps) {
            const ip_acl_entry& e = table.entries[link - 1];
            if (e.used && e.network == network && e.mask == mask) return e.action;
            link = e.next;
        }
    }
    return -1;
}
