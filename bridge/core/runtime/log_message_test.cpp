#include "runtime/log_message.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_log_capture.h"

namespace vqb {
namespace {

TEST(LogMessage, LinesAreCutToTheirBufferAndDroppedWithoutACallback) {
    {
        log_capture log;
        const std::string long_text(3000, 'x');
        log_message("%s|%d", long_text.c_str(), 7);
        log_message("Resolved %s to %d.%d.%d.%d", "host", 10, 0, 0, 1);
        ASSERT_EQ(log_capture::lines().size(), 2u);
        EXPECT_EQ(log_capture::lines()[0], std::string(1023, 'x'));
        EXPECT_EQ(log_capture::lines()[1], "Resolved host to 10.0.0.1");
    }
    log_message("after the callback was taken away");  // nothing to deliver to, nothing kept
    log_capture log;
    EXPECT_TRUE(log_capture::lines().empty());
    EXPECT_EQ(format_log_line("%u-%s", 5u, "x"), "5-x");
}

}  // namespace
}  // namespace vqb
