#include "event_line.h"

#include <gtest/gtest.h>

namespace {

TEST(EventLine, AnyBytesSurviveFormatAndParse) {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    const event_line line{"accept", {{"user", "base$client name"}, {"password", ""}, {"raw", every_byte}}};
    const std::string text = line.format();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(0, 37), "accept user=base$client%20name passwo");

    const auto parsed = parse_event_line(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->event, "accept");
    EXPECT_EQ(parsed->fields, line.fields);
    EXPECT_EQ(parsed->get("password"), "");
    EXPECT_EQ(parsed->get("missing"), std::nullopt);
}

TEST(EventLine, MalformedLinesAreRejected) {
    for (const char* bad : {"", " x=1", "accept user", "accept =1", "accept a=%4", "accept a=%G1"})
        EXPECT_FALSE(parse_event_line(bad)) << bad;
}

TEST(EventLine, LinesOfOneEventAreCollectedFromOutput) {
    const auto found = event_lines("listen port=1\naccept host=a\nnoise\naccept host=b\naccept host=c", "accept");
    ASSERT_EQ(found.size(), 2u);  // the unfinished last line is not taken
    EXPECT_EQ(found[0].get("host"), "a");
    EXPECT_EQ(found[1].get("host"), "b");
}

}  // namespace
