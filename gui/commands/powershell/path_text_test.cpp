/*
 * Table tests for the path functions, which need no files because they work on text alone. Each
 * backslash is doubled in the literals, so "\\\\?\\" is the four-character prefix.
 */
#include "commands/powershell/path_text.h"

#include <gtest/gtest.h>

namespace qmvacc {
namespace {

TEST(PathText, StripVerbatimPrefix) {
    // Besides the plain cases, these hold the limits: the prefix alone becomes empty, while a text
    // one character shorter, a prefix in the middle and one spelled with forward slashes stay as
    // they are.
    const std::pair<std::string, std::string> cases[] = {
        {"\\\\?\\C:\\Program Files\\app.exe", "C:\\Program Files\\app.exe"},
        {"\\\\?\\UNC\\server\\share\\app.exe", "UNC\\server\\share\\app.exe"},
        {"\\\\?\\", ""},
        {"\\\\?", "\\\\?"},
        {"", ""},
        {"C:\\x\\\\?\\y", "C:\\x\\\\?\\y"},
        {"//?/C:/x", "//?/C:/x"},
        {"\\\\server\\share", "\\\\server\\share"},
    };
    for (const auto& [text, stripped] : cases) EXPECT_EQ(strip_verbatim_prefix(text), stripped) << text;
}

TEST(PathText, FinalComponentAndStem) {
    struct path_case {
        std::string path;
        std::optional<std::string> final;
        std::string stem;
    };
    // The entries without a final component get there in different ways: some are all prefix or
    // separators, "." is skipped, and ".." is found but refused.
    const path_case cases[] = {
        {"C:\\Program Files\\Tool\\app.exe", "app.exe", "app"},
        {"C:/Games/game.v2.exe", "game.v2.exe", "game.v2"},
        {"relative\\dir\\", "dir", "dir"},
        {"C:\\bin\\.", "bin", "bin"},
        {"app", "app", "app"},
        {".hidden", ".hidden", ".hidden"},
        {"trailing.", "trailing.", "trailing"},
        {"C:foo.exe", "foo.exe", "foo"},
        {"\\\\?\\C:\\x\\中文 程序.exe", "中文 程序.exe", "中文 程序"},
        {"\\\\?\\UNC\\server\\share\\a.exe", "a.exe", "a"},
        {"", std::nullopt, ""},
        {"C:\\", std::nullopt, ""},
        {"C:", std::nullopt, ""},
        {"/", std::nullopt, ""},
        {"\\\\server\\share\\", std::nullopt, ""},
        {"\\\\?\\UNC\\server\\share", std::nullopt, ""},
        {"C:\\dir\\..", std::nullopt, ""},
        {"..", std::nullopt, ""},
        {".", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto final = final_component(c.path);
        // The view is copied into a string so that both sides have the same type.
        EXPECT_EQ(final ? std::optional<std::string>(*final) : std::nullopt, c.final) << c.path;
        EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    }
}

}  // namespace
}  // namespace qmvacc
