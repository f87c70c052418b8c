#include "system/windows_command_line.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "system/windows/wide_text.h"
#else
#include "testing/windows_argument_split.h"
#endif

namespace {

// The arguments as the target program's parser gets them back.
std::vector<std::string> parse_back(const std::string& tail) {
#ifdef _WIN32
    // CommandLineToArgvW takes a whole command line, program name first.
    const std::wstring line = L"prog.exe " + sys::to_wide(tail);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(sys::from_wide(argv[i], sys::unpaired_surrogates::replace));
    LocalFree(argv);
    return args;
#else
    return qmvacc::split_windows_arguments(tail);
#endif
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"it's", "it's"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"two words", "\"two words\""},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(sys::quote_windows_argument(argument), quoted) << argument;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
    const std::vector<std::vector<std::string>> lists = {
        {},
        {""},
        {"", "", "x"},
        {"it's", "\xe2\x80\x98" "curly" "\xe2\x80\x99", "\xe2\x80\x9b" "reversed"},
        {"say \"hi\"", "\"", "\"\"", "\\\"", "a\\\\\"b"},
        {"two words", " lead", "trail ", "\ttab"},
        {"$HOME", "`date`", "a;b", "&", "|", "%PATH%", "^", "<>"},
        {"中文 参数", "路径\\文件.exe"},
        {"back\\slash\\", "\\\\server\\share\\", "end\\\\"},
    };
    for (const auto& args : lists) {
        const std::string line = sys::windows_command_line(args);
        EXPECT_EQ(parse_back(line), args) << line;
    }
    EXPECT_EQ(sys::windows_command_line({"a", "b c"}), "a \"b c\"");
}

}  // namespace
