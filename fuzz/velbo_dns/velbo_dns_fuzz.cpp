// Untrusted bytes into velbo's DNS message handling: learning from responses,
// answering queries in place, and both over DNS-over-TCP framing.
//
// Input: one control byte (bit 0 --ipv6-enable, bit 1 --ipv6-first, the rest
// moves the clock on), a 2-byte length L, L bytes of response, then the query.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_buffer.h"
#include "dns/dns_cache.h"
#include "dns/dns_config.h"

namespace {

uint64_t now_ms = 1'000'000;
uint64_t fuzz_clock() { return now_ms; }

void check(bool ok) {
    if (!ok) abort();
}

void set_up() {
    set_dns_cache_clock_for_testing(fuzz_clock);
    dns_cache_init(nullptr);
    configure_dns({.ipv6_enable = true, .ipv6_first = false});
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (uint32_t i = 1; i <= 16; ++i) {
        dns_cache_add_a("example.com", htonl(0x5DB8D800u + i), 60 * i);
        dns_cache_add_aaaa("example.com", v6, 30);
    }
}

// The query in a block of exactly `capacity` bytes, so any write past it is caught.
void answer_in_place(const uint8_t* query, size_t len, size_t capacity) {
    if (capacity < len) return;
    std::vector<uint8_t> block(query, query + len);
    block.resize(capacity);
    size_t out_len = 0;
    const int r = dns_cache_answer_query(reinterpret_cast<char*>(block.data()), len, capacity, &out_len);
    check(r >= -1 && r <= 2);
    if (r == 1) check(out_len >= 12 && out_len <= capacity);
    if (r == 2) check(out_len == len);
    // An answer is a response: learning from it must hold up too.
    if (r > 0) dns_cache_snoop_response(reinterpret_cast<const char*>(block.data()), out_len);
}

void over_tcp(const uint8_t* stream, size_t len, bool as_queries) {
    std::vector<char> block(stream, stream + len);
    byte_buffer buf;
    buf.data = block.data();
    buf.capacity = static_cast<uint32_t>(len);
    buf.len = static_cast<int32_t>(len);
    if (as_queries) {
        byte_buffer out;
        const int r = dns_tcp_answer_query(&buf, &out);
        check(r >= -1 && r <= 1);
        check(buf.idx >= 0 && buf.len >= 0 && static_cast<size_t>(buf.idx + buf.len) == len);
        check(out.len == 0 || (out.data && static_cast<uint32_t>(out.len) < out.capacity));
        buffer_free(&out);
    } else {
        dns_tcp_snoop_response(&buf);
        check(buf.idx == 0 && static_cast<size_t>(buf.len) == len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size < 3 || size > 65536) return 0;
    const uint8_t control = data[0];
    configure_dns({.ipv6_enable = (control & 1) != 0, .ipv6_first = ((control >> 1) & 1) != 0});
    now_ms += static_cast<uint64_t>(control >> 2) * 7919;
    const size_t response_len = std::min<size_t>(static_cast<size_t>(data[1] << 8 | data[2]), size - 3);
    const uint8_t* response = data + 3;
    const uint8_t* query = response + response_len;
    const size_t query_len = size - 3 - response_len;

    // Copies of exactly their own size, so no read past either goes unseen.
    const std::vector<char> response_copy(response, response + response_len);
    dns_cache_snoop_response(response_copy.data(), response_copy.size());
    answer_in_place(query, query_len, query_len);
    answer_in_place(query, query_len, kDnsAnswerCapacity);
    over_tcp(response, response_len, false);
    over_tcp(query, query_len, true);
    return 0;
}
