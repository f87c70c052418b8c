#include "dns/dns_message.h"

#include <cstdio>
#include <cstring>

namespace vqb {

namespace {

// `jumped` tells whether the name followed a compression pointer.
bool read_name(std::span<const uint8_t> message, size_t& offset, char (&name)[dns_name_size], bool& jumped) {
    size_t pos = offset, length = 0, continuation = 0;
    int pointers = 0;
    jumped = false;
    while (pos < message.size()) {
        const uint8_t b = message[pos];
        if (b == 0) {
            name[length] = '\0';
            offset = jumped ? continuation : pos + 1;
            return true;
        }
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= message.size() || ++pointers > 10) return false;
            if (!jumped) continuation = pos + 2;
            jumped = true;
            pos = static_cast<size_t>((b & 0x3F) << 8 | message[pos + 1]);
            continue;
        }
        // 0x40 and 0x80 mark label types nobody uses: not a length.
        if ((b & 0xC0) != 0) return false;
        const size_t label = b;
        if (pos + 1 + label > message.size() || length + label + 2 >= dns_name_size) return false;
        if (length != 0) name[length++] = '.';
        std::memcpy(name + length, message.data() + pos + 1, label);
        length += label;
        pos += 1 + label;
    }
    return false;
}

}  // namespace

bool dns_read_name(std::span<const uint8_t> message, size_t& offset, char (&name)[dns_name_size]) {
    bool jumped;
    return read_name(message, offset, name, jumped);
}

int dns_read_records(std::span<const uint8_t> message, size_t& offset, unsigned count, dns_rr* records, int first) {
    int held = first;
    for (unsigned i = 0; i < count && offset < message.size() && held < dns_max_records; ++i) {
        dns_rr& r = records[held];
        if (!dns_read_name(message, offset, r.owner)) return -1;
        if (offset + 10 > message.size()) return -1;
        const uint8_t* p = message.data() + offset;
        r.type = read_be16(p);
        r.rr_class = read_be16(p + 2);
        r.ttl = read_be32(p + 4);
        r.rdlength = read_be16(p + 8);
        r.rdata = offset + 10;
        if (r.rdata + r.rdlength > message.size()) return -1;
        offset = r.rdata + r.rdlength;
        ++held;
    }
    return held;
}

bool dns_read_question(std::span<const uint8_t> message, dns_question& question) {
    if (message.size() < dns_header_size || read_be16(message.data() + 4) < 1) return false;
    question.id = read_be16(message.data());
    size_t offset = dns_header_size;
    if (!read_name(message, offset, question.name, question.compressed) || offset + 4 > message.size()) return false;
    dns_lower(question.name);
    question.qtype = read_be16(message.data() + offset);
    question.end = offset + 4;
    return true;
}

void dns_lower(char* name) {
    for (; *name; ++name)
        if (*name >= 'A' && *name <= 'Z') *name = static_cast<char>(*name - 'A' + 'a');
}

bool dns_names_equal(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

const char* dns_type_name(uint16_t type, char (&buffer)[16]) {
    switch (type) {
        case 1: return "A";
        case 2: return "NS";
        case 5: return "CNAME";
        case 6: return "SOA";
        case 12: return "PTR";
        case 15: return "MX";
        case 16: return "TXT";
        case 28: return "AAAA";
        case 33: return "SRV";
        case 65: return "HTTPS";
        default: std::snprintf(buffer, sizeof buffer, "TYPE%u", type); return buffer;
    }
}

}  // namespace vqb
