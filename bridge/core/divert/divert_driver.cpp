#include "divert/divert_driver.h"

namespace vqb {

bool divert_driver::parse(std::span<const uint8_t> packet, packet_headers& out) {
    return parse_packet_headers(packet, out);
}

bool divert_driver::calc_checksums(std::span<uint8_t> packet, divert_address& address) {
    if (!compute_packet_checksums(packet)) return false;
    address.flags |= divert_address::checksum_valid_bits;
    return true;
}

}  // namespace vqb
