/*
 * Keeps the DNS queries seen going out in a pending list and fills the caches from the answers
 * that match one of them. dns_remember_query adds to the list; dns_udp_answer and
 * dns_tcp_stream_feed look an answer up, take its query off the list and hand the message to
 * parse_dns_message, which follows CNAMEs and stores addresses, reverse names or an empty record.
 * TCP data is first gathered per connection until a whole length-prefixed message is there. A
 * query has to be remembered before its answer comes. The list and the streams sit in one state
 * object used under dns_stream_lock.
 */
#include "dns/dns_observe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "base/platform.h"
#include "dns/dns_cache.h"
#include "dns/dns_message.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/tick_clock.h"

namespace vqb {
namespace {

struct pending_query {
    dns_flow flow;
    uint16_t id;
    uint16_t qtype;
    char name[dns_name_size];
    uint64_t sent_at;
};

struct tcp_stream {
    dns_flow flow;
    std::vector<uint8_t> buffer;
};

struct observe_state {
    std::list<pending_query> pending;  // oldest first; empty holds no memory
    std::list<tcp_stream> streams;      // most recently used first
};

observe_state& observed() {
    static no_destructor<observe_state> s;
    return *s;
}

// Stream lock held.
void drop_expired_pending(uint64_t now) {
    // Entries are appended as they are sent, so the scan can stop at the first one that is still
    // young enough. An age of 9,999 ms stays, 10,000 ms goes.
    auto& pending = observed().pending;
    while (!pending.empty() && elapsed_ms(now, pending.front().sent_at) >= dns_pending_life_ms) pending.pop_front();
}

bool has_pending_flow(const dns_flow& flow) {
    return std::any_of(observed().pending.begin(), observed().pending.end(),
                       [&](const pending_query& q) { return q.flow == flow; });
}

// Takes the pending query the message answers, if any. Stream lock held.
bool take_pending(const dns_flow& flow, std::span<const uint8_t> message) {
    dns_question q;
    if (!dns_read_question(message, q)) return false;
    drop_expired_pending(tick_ms());
    auto& pending = observed().pending;
    // The flow, id, type and name must all agree. If the same query was sent twice, the oldest
    // copy is taken and the other stays for a second answer.
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const pending_query& p) {
        return p.flow == flow && p.id == q.id && p.qtype == q.qtype && std::strcmp(p.name, q.name) == 0;
    });
    if (it == pending.end()) return false;
    // One answer uses up one query, so a repeated copy of the answer finds nothing. The query is
    // gone even if parsing later fails or the answer carries an error code.
    pending.erase(it);
    return true;
}

void learn_if_pending(const dns_flow& flow, std::span<const uint8_t> message, const char* tag) {
    if (take_pending(flow, message)) {
        parse_dns_message(message, tag);
        return;
    }
    // Reading the id needs the first two bytes, so a message shorter than a header is dropped
    // without a log line.
    if (message.size() >= dns_header_size)
        dns_log(tag, "parse skip: answers no query seen (id=0x%04x)", read_be16(message.data()));
}

// 46 bytes hold the longest IPv6 text, 45 characters, and its terminating null.
void format_address(bool ipv6, const uint8_t* a, char (&text)[46]) {
    if (ipv6)
        format_ipv6_text(a, std::span<char, 46>(text, 46));
    else
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// Input of one run of dns_take_answers. Records below answer_count come from the answer section,
// those from there up to count from the authority and additional sections. Each record's rdata is
// an offset into message, so message must outlive the pass.
struct answer_pass {
    const char* question;
    uint16_t qtype;
    std::span<const uint8_t> message;
    const dns_rr* records;
    int count;
    int answer_count;
    const char* tag;
};

// Works in two steps: it builds the list of names reached from the question through CNAMEs, then
// caches each address record owned by one of them. Returns how many it cached; with none, it
// stores an empty record for the question instead.
int dns_take_answers(const answer_pass& a) {
    if (a.qtype != dns_type_a && a.qtype != dns_type_aaaa) return 0;
    constexpr int chain_limit = 8;
    char chain[chain_limit][dns_name_size];
    int chain_length = 1;
    std::strcpy(chain[0], a.question);
    bool chain_ttl_set = false;
    uint32_t chain_ttl = 0;
    for (;;) {
        const dns_rr* cname = nullptr;
        for (int i = 0; i < a.count && !cname; ++i)
            if (a.records[i].type == dns_type_cname && a.records[i].rr_class == 1 &&
                dns_names_equal(a.records[i].owner, chain[chain_length - 1]))
                cname = &a.records[i];
        if (!cname) break;
        // The smallest TTL along the chain counts, so CNAMEs of 60 and 600 give 60. It is taken
        // before the target is read, so a CNAME with an unreadable target still sets it.
        chain_ttl = chain_ttl_set ? std::min(chain_ttl, cname->ttl) : cname->ttl;
        chain_ttl_set = true;
        char target[dns_name_size];
        size_t at = cname->rdata;
        if (cname->rdlength == 0 || !dns_read_name(a.message, at, target)) break;
        dns_lower(target);
        // A target already in the chain would send the search round forever and have its addresses
        // cached twice. The limit of eight names includes the question, so at most seven CNAMEs
        // are followed.
        bool loop = false;
        for (int i = 0; i < chain_length; ++i) loop = loop || std::strcmp(chain[i], target) == 0;
        if (loop || chain_length == chain_limit) break;
        std::strcpy(chain[chain_length++], target);
    }
    const bool v6 = a.qtype == dns_type_aaaa;
    int cached = 0;
    for (int c = 0; c < chain_length; ++c) {
        for (int i = 0; i < a.count; ++i) {
            const dns_rr& r = a.records[i];
            if (r.rr_class != 1 || !dns_names_equal(r.owner, chain[c])) continue;
            // Outside the answer section, a record that names the question itself is passed over;
            // one owned by a CNAME target may still count.
            if (i >= a.answer_count && dns_names_equal(r.owner, a.question)) continue;
            // The length check also guards the reads below, which take exactly 16 or 4 bytes from
            // the record's data.
            if (r.type != a.qtype || r.rdlength != (v6 ? 16 : 4)) continue;
            const uint32_t ttl = chain_ttl_set ? std::min(r.ttl, chain_ttl) : r.ttl;
            const uint8_t* address = a.message.data() + r.rdata;
            const bool via = chain_length >= 2 && std::strcmp(chain[c], a.question) != 0;
            // The address goes under the name that was asked for, even when a CNAME target owns
            // it. That target gets its own entry too, with the same reduced TTL, while the reverse
            // entry names only the question.
            dns_host_put_address(a.question, a.qtype, ttl, v6, v6 ? nullptr : address, v6 ? address : nullptr);
            if (via) dns_host_put_address(chain[c], a.qtype, ttl, v6, v6 ? nullptr : address, v6 ? address : nullptr);
            if (v6)
                dns_reverse_put_v6(address, a.question, ttl);
            else
                dns_reverse_put_v4(address, a.question, ttl);
            char text[46];
            format_address(v6, address, text);
            const char* kind = v6 ? "AAAA" : "A";
            if (via)
                dns_log(a.tag, "cache %s via CNAME: host=%s owner=%s ip=%s", kind, a.question, chain[c], text);
            else
                dns_log(a.tag, "cache %s: host=%s ip=%s", kind, a.question, text);
            ++cached;
        }
    }
    if (cached == 0) {
        // A chain TTL of 0 or 4294967295 falls outside the accepted range and becomes 300, as does
        // an answer without any CNAME.
        const uint32_t ttl = chain_ttl_set && chain_ttl >= 1 && chain_ttl <= 4294967294u ? chain_ttl : 300;
        dns_host_put_empty(a.question, a.qtype, ttl);
        const char* kind = v6 ? "AAAA" : "A";
        if (chain_length >= 2)
            dns_log(a.tag, "cache empty %s: host=%s target=%s ttl=%u (rr_count=%d)", kind, a.question,
                    chain[chain_length - 1], ttl, a.count);
        else
            dns_log(a.tag, "cache empty %s: host=%s ttl=%u (rr_count=%d)", kind, a.question, ttl, a.count);
    }
    return cached;
}

void remember_one(const dns_flow& flow, std::span<const uint8_t> message, uint64_t now) {
    pending_query p{};
    dns_question q;
    if (!dns_read_question(message, q)) return;
    p.flow = flow;
    p.id = q.id;
    p.qtype = q.qtype;
    std::memcpy(p.name, q.name, dns_name_size);
    p.sent_at = now;
    auto& pending = observed().pending;
    // Making room before the insert keeps the list at 1024 entries or fewer; the oldest query
    // loses its chance of being answered.
    if (pending.size() >= dns_pending_limit) pending.pop_front();
    pending.push_back(p);
}

}  // namespace

// Does nothing without a tag or a log callback. Text beyond 991 characters is cut, and a
// formatting error drops the line.
void dns_log(const char* tag, const char* fmt, ...) {
    if (!tag || !log_callback_set()) return;
    char text[992];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n >= 0) log_message("[%s] %s", tag, text);
}

void dns_log_query(std::span<const uint8_t> message) {
    if (message.size() < dns_header_size || !log_callback_set()) return;
    const unsigned qdcount = read_be16(message.data() + 4);
    const unsigned id = read_be16(message.data());
    size_t offset = dns_header_size;
    for (unsigned i = 0; i < qdcount; ++i) {
        char name[dns_name_size];
        // dns_read_name moves offset past the name; type and class then need four more bytes. A
        // broken question ends the logging, but the ones before it are already out.
        if (!dns_read_name(message, offset, name) || offset + 4 > message.size()) return;
        char buffer[16];
        const char* type = dns_type_name(read_be16(message.data() + offset), buffer);
        offset += 4;
        if (qdcount == 1)
            dns_log("DNS-UDP", "query id=0x%04x host=%s type=%s", id, name, type);
        else
            dns_log("DNS-UDP", "query id=0x%04x q=%d host=%s type=%s", id, static_cast<int>(i + 1), name, type);
    }
}

void parse_dns_message(std::span<const uint8_t> message, const char* tag) {
    const int length = static_cast<int>(message.size());
    if (message.size() < dns_header_size) {
        dns_log(tag, "parse fail: payload too short (%d bytes)", length);
        return;
    }
    const uint8_t* m = message.data();
    const unsigned id = read_be16(m), flags = read_be16(m + 2), qdcount = read_be16(m + 4);
    const unsigned ancount = read_be16(m + 6), nscount = read_be16(m + 8), arcount = read_be16(m + 10);
    // The top flag bit marks a response and the low four bits hold the RCODE. Either check returns
    // before any cache is touched, so an error such as RCODE 3 leaves no empty record.
    if (!(flags & 0x8000)) {
        dns_log(tag, "parse skip: not a response (flags=0x%04x)", flags);
        return;
    }
    if (flags & 0x000F) {
        dns_log(tag, "parse skip: RCODE=%u", flags & 0x000F);
        return;
    }
    char question[dns_name_size];
    size_t offset = dns_header_size;
    if (!dns_read_name(message, offset, question)) {
        dns_log(tag, "parse fail: question name (len=%d)", length);
        return;
    }
    if (offset + 4 > message.size()) {
        dns_log(tag, "parse fail: question qtype (len=%d)", length);
        return;
    }
    dns_lower(question);
    const uint16_t qtype = read_be16(m + offset);
    offset += 4;
    char type_buffer[16];
    const char* type = dns_type_name(qtype, type_buffer);
    dns_log(tag, "response id=0x%04x host=%s type=%s len=%d AN=%u NS=%u AR=%u", id, question, type, length, ancount,
            nscount, arcount);
    // With no answer records the other sections are not read. An A or AAAA question still gets an
    // empty record for 300 seconds; other types cache nothing.
    if (ancount == 0) {
        if (nscount != 0)
            dns_log(tag, "response id=0x%04x host=%s type=%s: referral NS=%u (no %s in answer)", id, question, type,
                    nscount, qtype == dns_type_aaaa ? "AAAA" : "A");
        else if (arcount != 0)
            dns_log(tag, "response id=0x%04x host=%s type=%s: additional only AR=%u (no answer)", id, question, type,
                    arcount);
        else
            dns_log(tag, "response id=0x%04x host=%s type=%s: empty answer", id, question, type);
        if (qtype == dns_type_a || qtype == dns_type_aaaa) {
            dns_host_put_empty(question, qtype, 300);
            dns_log(tag, "cache empty %s: host=%s ttl=%u", qtype == dns_type_aaaa ? "AAAA" : "A", question, 300u);
        }
        return;
    }
    // The first question is the one cached; further ones are only stepped over, because the
    // records start after the last of them.
    for (unsigned q = 1; q < qdcount; ++q) {
        char skipped[dns_name_size];
        if (!dns_read_name(message, offset, skipped)) {
            dns_log(tag, "parse fail: extra question q=%d host=%s", static_cast<int>(q), question);
            return;
        }
        offset += 4;
    }
    // The three sections share this array: each read starts after the records already held and
    // returns the new total, or a negative number on failure.
    std::vector<dns_rr> records(dns_max_records);
    const int answers = dns_read_records(message, offset, ancount, records.data(), 0);
    if (answers < 0) {
        dns_log(tag, "parse fail: answer section host=%s", question);
        return;
    }
    answer_pass pass{question, qtype, message, records.data(), answers, answers, tag};
    // Runs before the later sections are read, so damage there does not lose addresses found in
    // the answer section.
    const int cached = dns_take_answers(pass);
    int held = dns_read_records(message, offset, nscount, records.data(), answers);
    if (held < 0) {
        dns_log(tag, "parse warn: authority section host=%s (cached=%d)", question, cached);
        return;
    }
    held = dns_read_records(message, offset, arcount, records.data(), held);
    if (held < 0) {
        dns_log(tag, "parse warn: additional section host=%s (cached=%d)", question, cached);
        return;
    }
    // Only when the answer section gave no address is the search repeated over all sections. This
    // finds the address of a CNAME target that the server put among the additional records.
    if (cached == 0) {
        pass.count = held;
        dns_take_answers(pass);
    }
}

void dns_remember_query(const dns_flow& flow, std::span<const uint8_t> data) {
    const uint64_t now = tick_ms();
    std::lock_guard lock(dns_stream_lock());
    drop_expired_pending(now);
    if (flow.proto == transport::udp) {
        remember_one(flow, data, now);
        return;
    }
    // Over TCP each message has a 2-byte length; a segment may carry several.
    // A message cut by the segment's end still names its question.
    size_t at = 0;
    // The loop condition keeps the subtraction below from wrapping. With a stated length of 40 and
    // 30 bytes left, remember_one gets 30, and the step of 42 then ends the loop.
    while (at + 2 <= data.size()) {
        const size_t length = read_be16(data.data() + at);
        const size_t available = std::min(length, data.size() - at - 2);
        remember_one(flow, data.subspan(at + 2, available), now);
        at += 2 + length;
    }
}

void dns_udp_answer(const dns_flow& flow, std::span<const uint8_t> message) {
    std::lock_guard lock(dns_stream_lock());
    learn_if_pending(flow, message, "DNS-UDP");
}

void dns_tcp_stream_feed(const dns_flow& flow, std::span<const uint8_t> data, bool closing) {
    std::lock_guard lock(dns_stream_lock());
    auto& streams = observed().streams;
    auto it = std::find_if(streams.begin(), streams.end(), [&](const tcp_stream& s) { return s.flow == flow; });
    if (!data.empty()) {
        // A new stream needs a pending query on the same connection; otherwise the data is
        // ignored. A known stream moves to the front, which leaves the least recently used one at
        // the back for eviction.
        if (it == streams.end()) {
            drop_expired_pending(tick_ms());
            if (has_pending_flow(flow)) {
                if (streams.size() >= dns_stream_limit) streams.pop_back();
                streams.push_front(tcp_stream{flow, {}});
                it = streams.begin();
            }
        } else if (it != streams.begin()) {
            streams.splice(streams.begin(), streams, it);
        }
        if (it != streams.end()) {
            std::vector<uint8_t>& buffer = it->buffer;
            // The buffer holds 65535 bytes at most, so the subtraction cannot wrap. With 60000
            // held and 10000 arriving, only 5535 would fit: the old bytes go and the new ones
            // stay. A segment too big on its own is not kept at all.
            if (data.size() > dns_stream_buffer - buffer.size()) buffer.clear();
            if (data.size() <= dns_stream_buffer) buffer.insert(buffer.end(), data.begin(), data.end());
            while (buffer.size() >= 2) {
                const size_t length = read_be16(buffer.data());
                // 65533 plus the two length bytes fills the buffer exactly; a longer message could
                // not be completed.
                if (length == 0 || length > 65533) {
                    buffer.clear();
                    break;
                }
                if (buffer.size() < length + 2) break;
                dns_log("DNS-TCP", "message ready: len=%u stream_buf=%d", static_cast<unsigned>(length),
                        static_cast<int>(buffer.size()));
                // The span points into the buffer, so the message has to be parsed before the
                // erase moves the bytes behind it to the front.
                learn_if_pending(flow, std::span<const uint8_t>(buffer).subspan(2, length), "DNS-TCP");
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length + 2));
            }
        }
    }
    // Comes last so that data arriving with the close is still learned. A close without data gets
    // here too and frees the stream.
    if (closing && it != streams.end()) streams.erase(it);
}

void dns_observe_clear() {
    std::lock_guard lock(dns_stream_lock());
    observed().pending.clear();
    observed().streams.clear();
}

size_t dns_pending_count() {
    std::lock_guard lock(dns_stream_lock());
    return observed().pending.size();
}

size_t dns_stream_count() {
    std::lock_guard lock(dns_stream_lock());
    return observed().streams.size();
}

}  // namespace vqb
