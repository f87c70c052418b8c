#include "key_encoder.h"

#include <random>
#include <vector>

#include "key_decode.h"
#include "text.h"

std::string encode_velbo_key(std::string_view key, std::string_view filler) {
    std::vector<uint8_t> plain;
    plain.push_back(static_cast<uint8_t>(filler.size()));
    plain.insert(plain.end(), filler.begin(), filler.end());
    plain.push_back(static_cast<uint8_t>(key.size()));
    plain.insert(plain.end(), key.begin(), key.end());
    const auto& mask = key_scramble_mask();
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= mask[i % mask.size()];
    return to_hex(plain);
}

std::string encode_velbo_key(std::string_view key, size_t filler_count) {
    std::random_device rd;
    std::string filler(filler_count, '\0');
    for (auto& c : filler) c = static_cast<char>(rd());
    return encode_velbo_key(key, filler);
}
