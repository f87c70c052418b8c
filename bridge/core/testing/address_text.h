// Test helper: addresses from their text; a typo fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "base/net_types.h"
#include "base/platform.h"
#include "policy/pattern_match.h"

namespace vqb {

inline uint32_t ipv4_of(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(parse_dotted_ipv4(text, a)) << text;
    return a;
}

inline ip_address ipv6_of(const char* text) {
    ip_address a{};
    EXPECT_TRUE(parse_ipv6_text(text, a.data())) << text;
    return a;
}

}  // namespace vqb
