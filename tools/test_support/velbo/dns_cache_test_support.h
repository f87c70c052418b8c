// Shared set-up of the DNS cache tests: an empty cache on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "dns/dns_cache.h"
#include "dns/dns_config.h"

class dns_cache_fixture : public testing::Test {
protected:
    static constexpr uint64_t kStart = 1'000'000;
    static inline uint64_t now_ms = kStart;
    static uint64_t fake_clock() { return now_ms; }

    void SetUp() override {
        now_ms = kStart;
        configure_dns({});
        set_dns_cache_clock_for_testing(fake_clock);
        dns_cache_init(nullptr);
    }
    void TearDown() override {
        dns_cache_free();
        set_dns_cache_clock_for_testing(nullptr);
        configure_dns({});
    }
    static void advance_s(double seconds) { now_ms += static_cast<uint64_t>(seconds * 1000); }
};
