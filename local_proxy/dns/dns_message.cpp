/*
 * Decodes DNS wire format from a byte span and writes big-endian integers back. The larger readers
 * chain the small ones on one shared position and stop at the first failure, so a field is read
 * only when those before it were complete.
 */
#include "dns/dns_message.h"

#include "common/ascii.h"

namespace {

// Testing pos first keeps the subtraction from wrapping, and subtracting avoids the overflow that
// pos + n could have.
bool has(dns_bytes msg, size_t pos, size_t n) { return pos <= msg.size() && n <= msg.size() - pos; }

}  // namespace

bool dns_read_u16(dns_bytes msg, size_t* pos, uint16_t* out) {
    if (!has(msg, *pos, 2)) return false;
    *out = static_cast<uint16_t>(msg[*pos] << 8 | msg[*pos + 1]);
    *pos += 2;
    return true;
}

bool dns_read_u32(dns_bytes msg, size_t* pos, uint32_t* out) {
    if (!has(msg, *pos, 4)) return false;
    *out = static_cast<uint32_t>(msg[*pos]) << 24 | static_cast<uint32_t>(msg[*pos + 1]) << 16 |
           static_cast<uint32_t>(msg[*pos + 2]) << 8 | msg[*pos + 3];
    *pos += 4;
    return true;
}

bool dns_read_header(dns_bytes msg, dns_header* out) {
    size_t pos = 0;
    return dns_read_u16(msg, &pos, &out->id) && dns_read_u16(msg, &pos, &out->flags) &&
           dns_read_u16(msg, &pos, &out->qdcount) && dns_read_u16(msg, &pos, &out->ancount) &&
           dns_read_u16(msg, &pos, &out->nscount) && dns_read_u16(msg, &pos, &out->arcount);
}

bool dns_read_name(dns_bytes msg, size_t* pos, dns_name* out) {
    size_t p = *pos;
    size_t resume = 0;  // where reading goes on after the first pointer
    int jumps = 0;
    out->len = 0;
    for (;;) {
        if (p >= msg.size()) return false;
        const uint8_t b = msg[p];
        if ((b & 0xC0) == 0xC0) {
            // Pointers may lead forwards or back to themselves, so the jump limit is what ends a
            // loop.
            if (p + 1 >= msg.size() || ++jumps > kDnsMaxPointerJumps) return false;
            if (jumps == 1) resume = p + 2;
            // The low 14 bits are an offset from the start of the message: bytes C0 0C give 12.
            p = static_cast<size_t>(b & 0x3F) << 8 | msg[p + 1];
            continue;
        }
        if (b & 0xC0) return false;  // the obsolete 0x40 and 0x80 label kinds
        ++p;
        if (b == 0) break;
        if (!has(msg, p, b)) return false;
        const size_t dot = out->len ? 1 : 0;
        // Counts the joining dot too, so the text never exceeds 253 characters and the final NUL
        // still fits.
        if (out->len + dot + b > kDnsMaxNameText) return false;
        if (dot) out->text[out->len++] = '.';
        for (size_t i = 0; i < b; ++i) out->text[out->len++] = ascii_lower(static_cast<char>(msg[p + i]));
        p += b;
    }
    out->text[out->len] = '\0';
    *pos = jumps ? resume : p;
    return true;
}

bool dns_read_question(dns_bytes msg, size_t* pos, dns_question* out) {
    return dns_read_name(msg, pos, &out->name) && dns_read_u16(msg, pos, &out->qtype) &&
           dns_read_u16(msg, pos, &out->qclass);
}

bool dns_read_record(dns_bytes msg, size_t* pos, dns_record* out) {
    if (!dns_read_name(msg, pos, &out->owner) || !dns_read_u16(msg, pos, &out->type) ||
        !dns_read_u16(msg, pos, &out->rclass) || !dns_read_u32(msg, pos, &out->ttl) ||
        !dns_read_u16(msg, pos, &out->rdlength) || !has(msg, *pos, out->rdlength))
        return false;
    // Kept as an offset into the whole message, because names inside RDATA may hold pointers that
    // count from its start.
    out->rdata = *pos;
    *pos += out->rdlength;
    return true;
}

void dns_write_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// High half first: 0x01020304 is written as 01 02 03 04.
void dns_write_u32(uint8_t* p, uint32_t v) {
    dns_write_u16(p, static_cast<uint16_t>(v >> 16));
    dns_write_u16(p + 2, static_cast<uint16_t>(v));
}
