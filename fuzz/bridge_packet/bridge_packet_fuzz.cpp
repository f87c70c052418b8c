// Untrusted packets into vq_bridge_core: our parser and checksum calculator,
// then the whole packet engine (rules naming the sender, so every path runs).
//
// Input: one control byte (bit 0 outbound, bit 1 a process id with the packet,
// bit 2 a proxy rule rather than a block rule), then the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "divert/packet_headers.h"
#include "engine/engine_context.h"
#include "owner/owner_lookup.h"
#include "policy/rule_list.h"
#include "testing/discard_driver.h"
#include "testing/fake_owner_tables.h"
#include "vq_bridge_core.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct engine_setup {
    engine_setup() {
        tables.paths = {{2000, "C:\\Apps\\app.exe"}};
        vqb::set_owner_tables(&tables);
        const uint32_t config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
        proxy_rule = VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
        block_rule = VQBridge_AddRule("app.exe", "*", "*", 2, 2, 0);
        VQBridge_SetBlockStun(1, "app.exe");
    }
    vqb::fake_owner_tables tables;
    vqb::discard_driver driver;
    uint32_t proxy_rule = 0;
    uint32_t block_rule = 0;
};

void check_headers(const vqb::packet_headers& h, size_t size) {
    check(h.packet_length <= size && h.ip_header_length <= h.packet_length);
    if (h.tcp || h.udp) {
        check(h.payload_offset == h.ip_header_length + h.transport_header_length);
        check(h.payload_offset + h.payload_length == h.packet_length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static engine_setup setup;
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);

    vqb::packet_headers h;
    if (vqb::parse_packet_headers(packet, h)) {
        check_headers(h, packet.size());
        std::vector<uint8_t> copy = packet;
        check(vqb::compute_packet_checksums(copy));
        vqb::packet_headers again;
        check(vqb::parse_packet_headers(copy, again) && again.payload_length == h.payload_length);
    }

    VQBridge_MoveRuleToPosition((control & 4) ? setup.proxy_rule : setup.block_rule, 1);
    vqb::divert_address address;
    address.set_outbound((control & 1) != 0);
    address.process_id = (control & 2) ? 2000 : 0;
    const vqb::engine_context context{setup.driver, &setup.driver};
    vqb::handle_packet(context, packet, address);
    check(setup.driver.last_length <= 65535);
    return 0;
}
