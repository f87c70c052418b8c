#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/command_line.h"

namespace sys {
namespace {

TEST(WindowsCommandLine, QuotesAsCommandLineToArgvWReads) {
    struct row {
        const char* arg;
        const char* quoted;
    };
    const row rows[] = {
        {"set", "set"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"127.0.0.1:11500", "127.0.0.1:11500"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"(C:\dir\)"},            // no quoting: backslashes stay plain
        {R"(C:\my dir\)", R"("C:\my dir\\")"},   // doubled before the closing quote
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\b c)", R"("a\\b c")"},             // backslashes not before a quote stay single
        {"tab\there", "\"tab\there\""},
        {"&|<>^%", "&|<>^%"},                     // no interpreter reads them
    };
    for (const auto& r : rows) EXPECT_EQ(quote_windows_argument(r.arg), r.quoted) << r.arg;

    const std::vector<std::string> args = {"set", "1", "", ""};
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\Pelorin\sysproxy.exe)", args),
              R"("C:\Program Files\Pelorin\sysproxy.exe" set 1 "" "")");
}

}  // namespace
}  // namespace sys
