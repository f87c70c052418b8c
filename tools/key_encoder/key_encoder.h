// Encodes a key as velbo's -k text: [F][F filler bytes][K][key], each byte
// XORed with the scramble mask, written as lower-case hex.
#pragma once

#include <string>
#include <string_view>

// filler.size() is F (1 to 5 for a text velbo accepts; other values are
// allowed so tests can build bad texts); key.size() is K.
std::string encode_velbo_key(std::string_view key, std::string_view filler);

// Same, with F random filler bytes.
std::string encode_velbo_key(std::string_view key, size_t filler_count = 3);
