// Untrusted client datagrams into the UDP relay's header parsing and the
// building of the proxied datagram (name substitution, the authentication
// block in front), in a buffer of exactly the relay's capacity so that any
// write past it is caught.
//
// Input: one control byte (bits 0-5: the name's length in steps of 5, bit 6:
// a long block, bit 7: port 443 forced), then the client's datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "common/byte_buffer.h"
#include "relay/udp_datagram.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kUdpDatagramMax + 1) return 0;
    const uint8_t control = data[0];
    const std::span<const uint8_t> datagram(data + 1, size - 1);
    s5udp_header h;
    const s5udp_status status = parse_s5udp_header(datagram, &h);
    if (status != s5udp_status::ok) return 0;
    check(h.length >= 8 && h.length <= datagram.size() && h.length <= kUdpHeaderMax);
    check(h.atyp == 1 || h.atyp == 3 || h.atyp == 4);
    check(!h.text.empty());
    if (datagram.size() > kUdpDatagramMax) return 0;

    byte_buffer b{};
    if (buffer_alloc(&b, kUdpBufferCapacity, kUdpHeadroom) < 0) return 0;
    memcpy(b.data + b.idx, datagram.data(), datagram.size());
    b.len = static_cast<int32_t>(datagram.size());
    const std::string name(static_cast<size_t>(control & 0x3F) * 5 % 256, 'n');
    const size_t block_len = (control & 0x40) ? 255 : 6;
    uint8_t block[255];
    memset(block, 0xB1, sizeof block);
    const uint16_t port = (control & 0x80) ? 443 : h.port;
    size_t header_len = h.length;
    const size_t data_len = datagram.size() - h.length;
    if (build_proxied_datagram(&b, &header_len, h.atyp, port, name, {block, block_len}) == 0) {
        check(b.idx >= 0 && static_cast<size_t>(b.idx) + static_cast<size_t>(b.len) <= b.capacity);
        check(memcmp(b.data + b.idx, block, block_len) == 0);
        check(static_cast<size_t>(b.len) == block_len + header_len + data_len);
        const auto* out = reinterpret_cast<const uint8_t*>(b.data + b.idx + block_len);
        check(memcmp(out + header_len, datagram.data() + h.length, data_len) == 0);
    }
    buffer_free(&b);
    return 0;
}
