#include <array>
#include <mutex>
#include <shared_mutex>

#include "engine/blocking.h"
#include "engine/connection_reports.h"
#include "engine/flow_decision.h"
#include "owner/owner_lookup.h"
#include "policy/pattern_match.h"
#include "runtime/locks.h"
#include "runtime/setting_values.h"

namespace vqb {

namespace {

constexpr uint32_t stun_magic_cookie = 0x2112A442;
constexpr size_t stun_header = 20;

// A STUN message header (RFC 5389): top two bits of the type clear, a length
// that fits the datagram, and the magic cookie.
bool looks_like_stun(const packet_view& p) {
    if (p.udp_length() < 8 + stun_header) return false;
    const std::span<const uint8_t> m = p.payload();
    if (m.size() < stun_header || (m[0] & 0xc0) != 0) return false;
    const size_t length = size_t{m[2]} << 8 | m[3];
    const uint32_t cookie = uint32_t{m[4]} << 24 | uint32_t{m[5]} << 16 | uint32_t{m[6]} << 8 | m[7];
    return length <= m.size() - stun_header && cookie == stun_magic_cookie;
}

}  // namespace

bool block_stun_packet(const packet_view& p, uint32_t packet_pid) {
    if (!stun_blocking()) return false;
    {
        std::shared_lock lock(rules_lock());
        if (stun_processes_locked()[0] == '\0') return false;
    }
    // The message test first: it is cheap, and the owner matters only for STUN.
    if (!looks_like_stun(p)) return false;
    if (packet_pid != 0 && is_exempt_process(packet_pid)) return false;
    owner_source source = owner_source::none;
    const uint32_t pid = find_flow_owner(p, packet_pid, source, false);
    if (pid == 0 || is_exempt_process(pid)) return false;
    std::array<char, 1024> path;
    if (!get_process_path(pid, path)) return false;
    {
        std::shared_lock lock(rules_lock());
        if (!match_process_list(stun_processes_locked(), path.data())) return false;
    }
    report_blocked_stun(p, pid, source, path.data());
    return true;
}

}  // namespace vqb
