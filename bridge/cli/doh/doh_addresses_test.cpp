#include "doh_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vqcli {
namespace {

using texts = std::vector<std::string>;

TEST(DohAddresses, KeptInOrderWhenTheyLookLikeAddresses) {
    struct row {
        const char* what;
        texts reported;
        texts kept;
    };
    const std::string longest = "2001:db8:" + std::string(54, '0');  // 63 bytes
    const row rows[] = {
        {"both families", {"1.1.1.1", "2606:4700:4700::1111", "8.8.8.8"},
         {"1.1.1.1", "2606:4700:4700::1111", "8.8.8.8"}},
        {"not addresses", {"dns.google", "1.1.1", "1.1.1.1.1", "", "9.9.9.9"}, {"9.9.9.9"}},
        {"duplicates, case ignored", {"2001:DB8::1", "1.1.1.1", "2001:db8::1", "1.1.1.1"}, {"2001:DB8::1", "1.1.1.1"}},
        {"length", {longest, longest + "0"}, {longest}},
    };
    for (const row& r : rows) EXPECT_EQ(keep_doh_addresses(r.reported), r.kept) << r.what;
}

TEST(DohAddresses, AtMostSixtyFourAreKept) {
    texts reported;
    for (int i = 0; i < 70; ++i) reported.push_back("10.0.0." + std::to_string(i));
    const texts kept = keep_doh_addresses(reported);
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.back(), "10.0.0.63");
}

TEST(DohAddresses, JoinedForTheLibraryAndForTheMessage) {
    EXPECT_EQ(join_for_library(texts{}), "");
    EXPECT_EQ(join_for_library(texts{"1.1.1.1", "::1"}), "1.1.1.1;::1");
    EXPECT_EQ(join_for_message(texts{"1.1.1.1", "::1"}), "1.1.1.1, ::1");

    // 64 addresses of 63 bytes: 4095 with ";" fits the library's 8191; with
    // ", " the message leaves out what would pass 4095.
    texts full;
    for (int i = 0; i < 64; ++i) {
        std::string a = std::to_string(1000 + i) + ":";
        full.push_back(a + std::string(63 - a.size(), 'f'));
    }
    EXPECT_EQ(join_for_library(full).size(), 64u * 63 + 63);
    const std::string message = join_for_message(full);
    EXPECT_EQ(message.size(), 63u * 63 + 62 * 2);  // the 64th would pass 4095
    EXPECT_EQ(message.substr(message.size() - 63), full[62]);

    // An address that does not fit is left out; a shorter one after it still goes in.
    texts mixed(full.begin(), full.begin() + 62);
    mixed.push_back("1.2.3." + std::string(34, '4'));  // 40 bytes: 4070 in all
    mixed.push_back(full[63]);
    mixed.push_back("::1");
    const std::string mixed_message = join_for_message(mixed);
    EXPECT_EQ(mixed_message.size(), 4075u);
    EXPECT_EQ(mixed_message.substr(mixed_message.size() - 5), ", ::1");

    // The library's text stops at the first address that would not fit.
    texts many;
    for (int i = 0; i < 200; ++i) many.push_back(full[i % 64]);
    const std::string joined = join_for_library(many);
    EXPECT_EQ(joined.size(), 128u * 63 + 127);
    EXPECT_LE(joined.size(), 8191u);
}

}  // namespace
}  // namespace vqcli
