#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "common/alloc.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Log, LineShape) {
    CaptureStderr();
    LOGW("port %d", 7);
    LOGE("plain");
    const std::string out = GetCapturedStderr();
    const std::regex shape(
        R"(\d\d:\d\d:\d\d\.\d\d\d WARN  \[TestBody:\d+\] port 7\r\n)"
        R"(\d\d:\d\d:\d\d\.\d\d\d ERROR \[TestBody:\d+\] plain\r\n)");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST(Log, EscapeKeepsOutsideTextOnOneLine) {
    EXPECT_EQ(log_escape("user"), "user");
    EXPECT_EQ(log_escape("a\r\n12:00:00.000 ERROR [x:1] forged"), "a\\x0d\\x0a12:00:00.000 ERROR [x:1] forged");
    static const char raw[] = "nul\0tab\t\x7f\\";
    EXPECT_EQ(log_escape(std::string(raw, sizeof raw - 1)), "nul\\x00tab\\x09\\x7f\\x5c");
    EXPECT_EQ(log_escape("\xe4\xb8\xad"), "\xe4\xb8\xad");  // UTF-8 passes through
}

TEST(Log, FailedAllocationLogsSizeAndReturnsNull) {
    const size_t huge = SIZE_MAX / 2;
    CaptureStderr();
    EXPECT_EQ(safe_malloc(huge), nullptr);
    EXPECT_EQ(safe_calloc(huge), nullptr);
    void* block = safe_malloc(16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(safe_realloc(block, huge), nullptr);
    const std::string out = GetCapturedStderr();
    free(block);  // still valid after the failed realloc
    const std::string n = std::to_string(huge);
    EXPECT_NE(out.find(" WARN  [safe_malloc:"), std::string::npos) << out;
    EXPECT_NE(out.find("safe_malloc(" + n + ") failed\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("safe_calloc(" + n + ") failed\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("safe_realloc(" + n + ") failed\r\n"), std::string::npos) << out;
}

TEST(LogDeathTest, FatalLogsAndExitsWithMinusOne) {
    EXPECT_EXIT(FATAL("no entropy"), testing::ExitedWithCode(255), R"( WARN  \[FATAL:[0-9]+\] no entropy)");
}

}  // namespace
