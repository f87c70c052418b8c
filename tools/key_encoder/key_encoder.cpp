#include "key_encoder.h"

#include <random>

#include "key_decode.h"

std::string encode_velbo_key(std::string_view key, std::string_view filler) {
    std::string plain;
    plain += static_cast<char>(filler.size());
    plain += filler;
    plain += static_cast<char>(key.size());
    plain += key;
    const auto& mask = key_scramble_mask();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i) {
        const auto b = static_cast<unsigned char>(plain[i] ^ mask[i % mask.size()]);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string encode_velbo_key(std::string_view key, size_t filler_count) {
    std::random_device rd;
    std::string filler(filler_count, '\0');
    for (auto& c : filler) c = static_cast<char>(rd());
    return encode_velbo_key(key, filler);
}
