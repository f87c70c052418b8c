// Answering A/AAAA queries from the cache in place, and learning from responses.
#include <algorithm>
#include <cstring>

#include "dns/dns_cache.h"
#include "dns/dns_cache_store.h"
#include "dns/dns_message.h"
#include "dns/dns_config.h"

namespace {

constexpr uint16_t kAnswerFlags = 0x8180;  // response, recursion desired and available, no error
constexpr int kMaxSnoopRecords = 32;
// Includes the question name, so at most seven CNAME links are followed.
constexpr int kMaxChainNames = 8;

dns_bytes bytes_of(const char* msg, size_t len) { return {reinterpret_cast<const uint8_t*>(msg), len}; }

// Also sets the flags. The ID in bytes 0 and 1 stays, so the client can match the answer to its
// query.
void write_counts(uint8_t* msg, uint16_t qd, uint16_t an) {
    dns_write_u16(msg + 2, kAnswerFlags);
    dns_write_u16(msg + 4, qd);
    dns_write_u16(msg + 6, an);
    dns_write_u16(msg + 8, 0);
    dns_write_u16(msg + 10, 0);
}

struct snooped_record {
    dns_record rr;
    dns_name cname_target;  // for CNAME records
};

// Anything but A yields 16, so the type must already be known to be A or AAAA.
size_t address_size(uint16_t type) { return type == kDnsTypeA ? 4 : 16; }

}  // namespace

// Checks and looks up before the first write, so on 0 or -1 the message is still the query as
// received and can be forwarded.
int dns_cache_answer_query(char* msg_text, size_t len, size_t capacity, size_t* out_len) {
    if (!msg_text || !out_len || len <= 11 || capacity < len) return -1;
    auto* msg = reinterpret_cast<uint8_t*>(msg_text);
    const dns_bytes in = bytes_of(msg_text, len);
    dns_header h;
    // 0xF8 covers the response bit and the four opcode bits: a standard query with recursion
    // desired has 0x01 there and passes, a response (0x81) or opcode 2 (0x11) does not.
    if (!dns_read_header(in, &h) || (msg[2] & 0xF8) != 0 || h.qdcount == 0) return -1;
    size_t question_end = kDnsHeaderSize;
    dns_question q;
    if (!dns_read_question(in, &question_end, &q)) return -1;

    if (q.qtype == kDnsTypeAAAA && !dns_settings().ipv6_enable) {
        write_counts(msg, h.qdcount, 0);
        *out_len = len;
        return 2;
    }
    if (q.qtype != kDnsTypeA && q.qtype != kDnsTypeAAAA) return -1;

    dns_lookup_result found;
    uint64_t now = 0;
    {
        // The answers are copies, so the message can be built after the mutex is released.
        std::lock_guard lock(dns_cache_mutex());
        if (!dns_cache_lookup_locked(q.name.view(), q.qtype, &found)) return 0;
        now = dns_cache_now_ms();
    }
    const size_t addr_size = address_size(q.qtype);
    // Name pointer 2, type 2, class 2, TTL 4 and length 2 make 12, so an A record takes 16 bytes
    // and an AAAA record 28.
    const size_t record_size = 12 + addr_size;
    if (question_end + static_cast<size_t>(found.count) * record_size > capacity) return 0;

    // The question stays where it is; the records follow it.
    uint8_t* p = msg + question_end;
    uint16_t written = 0;
    for (int i = 0; i < found.count; ++i) {
        const dns_cached_answer& a = found.answers[i];
        // The time left includes the grace period. With TTL 60 the expiry is at 360 s: after 100 s
        // 260 are left and 60 is sent, after 330 s 30 is sent, and after 359.5 s the answer is
        // skipped.
        const uint64_t left_s = a.expiry_ms > now ? (a.expiry_ms - now) / 1000 : 0;
        if (left_s < 1) continue;
        const uint32_t ttl = static_cast<uint32_t>(std::min<uint64_t>(a.ttl, left_s));
        // Compression pointer to offset 12, where the question name starts right after the header.
        p[0] = 0xC0;
        p[1] = 0x0C;
        dns_write_u16(p + 2, q.qtype);
        dns_write_u16(p + 4, kDnsClassIN);
        dns_write_u32(p + 6, ttl);
        dns_write_u16(p + 10, static_cast<uint16_t>(addr_size));
        memcpy(p + 12, a.is_ipv6 ? static_cast<const void*>(a.ipv6) : &a.ipv4, addr_size);
        p += record_size;
        ++written;
    }
    // Nothing left to say but an empty answer, which would be wrong: ask upstream.
    if (written == 0) return 0;
    // The records overwrite whatever followed the first question, so one question remains.
    write_counts(msg, 1, written);
    *out_len = static_cast<size_t>(p - msg);
    return 1;
}

// Parses up to 32 records before storing anything, so a malformed one among them means nothing is
// learnt from the response.
void dns_cache_snoop_response(const char* msg_text, size_t len) {
    if (!msg_text || len < kDnsHeaderSize) return;
    const dns_bytes msg = bytes_of(msg_text, len);
    dns_header h;
    if (!dns_read_header(msg, &h) || !h.is_response() || h.rcode() != 0) return;
    if (h.ancount == 0 && h.arcount == 0) return;
    if (h.qdcount == 0) return;

    size_t pos = kDnsHeaderSize;
    dns_question q;
    if (!dns_read_question(msg, &pos, &q)) return;
    // Only the first question counts; the others are read to find where the records start.
    for (int i = 1; i < h.qdcount; ++i) {
        dns_question skipped;
        if (!dns_read_question(msg, &pos, &skipped)) return;
    }

    const int total = std::min(h.ancount + h.nscount + h.arcount, kMaxSnoopRecords);
    snooped_record records[kMaxSnoopRecords];
    for (int i = 0; i < total; ++i) {
        snooped_record& r = records[i];
        if (!dns_read_record(msg, &pos, &r.rr)) return;
        if (r.rr.type == kDnsTypeCNAME && r.rr.rclass == kDnsClassIN) {
            size_t target = r.rr.rdata;
            if (!dns_read_name(msg, &target, &r.cname_target) || target > r.rr.rdata + r.rr.rdlength) return;
        }
    }
    if (q.qtype != kDnsTypeA && q.qtype != kDnsTypeAAAA) return;

    // The chain of names the question name leads to.
    const dns_name* chain[kMaxChainNames] = {&q.name};
    int chain_len = 1;
    // UINT32_MAX leaves a record's own TTL in force when there is no CNAME.
    uint32_t chain_ttl = UINT32_MAX;
    for (;;) {
        const std::string_view current = chain[chain_len - 1]->view();
        const snooped_record* cname = nullptr;
        for (int i = 0; i < total && !cname; ++i)
            if (records[i].rr.type == kDnsTypeCNAME && records[i].rr.rclass == kDnsClassIN &&
                records[i].rr.owner.view() == current)
                cname = &records[i];
        if (!cname || chain_len == kMaxChainNames) break;
        // Taken before the loop check below, so a CNAME that closes a loop still lowers the TTL.
        chain_ttl = std::min(chain_ttl, cname->rr.ttl);
        const std::string_view target = cname->cname_target.view();
        if (std::any_of(chain, chain + chain_len, [&](const dns_name* n) { return n->view() == target; })) break;
        chain[chain_len++] = &cname->cname_target;
    }

    const size_t want_size = address_size(q.qtype);
    std::lock_guard lock(dns_cache_mutex());
    // Addresses go under the question and the record's owner, not the names between: for q to c1
    // to c2, an address of c2 is stored under q and c2.
    for (int c = 0; c < chain_len; ++c) {
        const std::string_view name = chain[c]->view();
        for (int i = 0; i < total; ++i) {
            const dns_record& rr = records[i].rr;
            if (rr.type != q.qtype || rr.rclass != kDnsClassIN || rr.rdlength != want_size || rr.owner.view() != name)
                continue;
            const uint8_t* addr = msg.data() + rr.rdata;
            const uint32_t ttl = std::min(rr.ttl, chain_ttl);
            dns_cache_insert(q.name.view(), q.qtype, ttl, addr);
            if (name != q.name.view()) dns_cache_insert(name, q.qtype, ttl, addr);
            // The address maps back to the name the client asked for, not to a CNAME target.
            if (q.qtype == kDnsTypeA) {
                uint32_t ipv4;
                memcpy(&ipv4, addr, 4);
                dns_reverse_insert_v4(ipv4, q.name.view(), ttl);
            } else {
                dns_reverse_insert_v6(addr, q.name.view(), ttl);
            }
        }
    }
}
