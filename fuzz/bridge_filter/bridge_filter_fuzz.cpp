// Untrusted filter texts into the in-memory driver's filter evaluator, each
// evaluated on an untrusted packet.
//
// Input: a 1-byte text length L, L bytes of filter text, then the packet; the
// control bits of the address record come from the text length's top bit.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "divert/filter_program.h"
#include "engine/packet_filter.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool library_filters_compile = [] {
        return vqb::filter_program::compile(vqb::build_packet_filter(false).data()).has_value() &&
               vqb::filter_program::compile(vqb::build_packet_filter(true).data()).has_value();
    }();
    check(library_filters_compile);
    if (size < 1) return 0;
    const size_t length = std::min<size_t>(data[0] & 0x7f, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), length);
    const auto program = vqb::filter_program::compile(text);
    const std::vector<uint8_t> packet(data + 1 + length, data + size);
    vqb::packet_headers h;
    if (!program || !vqb::parse_packet_headers(packet, h)) return 0;
    vqb::divert_address address;
    if (data[0] & 0x80) address.flags |= vqb::divert_address::outbound_bit | vqb::divert_address::loopback_bit;
    (void)program->matches(packet, h, address);
    return 0;
}
