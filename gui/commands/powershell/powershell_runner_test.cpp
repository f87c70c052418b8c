/*
 * Tests the shared helpers directly, without an inspection run: the time stamp, the PowerShell
 * search and the text file reader. The search and reader tests build a powershell_tree for their
 * surroundings, and the search expectations follow what the machine itself has in the usual
 * folder.
 */
#include "commands/powershell/powershell_runner.h"

#include <gtest/gtest.h>

#include "system/files.h"
#include "testing/command_test_support.h"
#include "testing/powershell_tree.h"

namespace qmvacc {
namespace {

TEST(PowerShellRunner, TimeStampInWholeMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_millis_text(epoch), "0");
    EXPECT_EQ(unix_millis_text(epoch - seconds(5)), "0");
    // Cut down to 1, not rounded up to 2.
    EXPECT_EQ(unix_millis_text(epoch + microseconds(1999)), "1");
    // 2024-01-01 is 19723 days after the epoch; times 86400 that is 1704067200 seconds, and the 42
    // milliseconds fill the last three digits.
    EXPECT_EQ(unix_millis_text(system_clock::time_point(sys_days(year(2024) / 1 / 1)) + milliseconds(42)),
              "1704067200042");
    EXPECT_EQ(time_stamp().find_first_not_of("0123456789"), std::string::npos);
}

// The usual system folder's copy, where this system has one (never on Linux).
std::string usual_or_bare() {
    const std::string usual = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    return sys::is_absolute_path(usual) && sys::has_metadata(usual) ? usual : "powershell.exe";
}

TEST(PowerShellRunner, SearchOrder) {
    struct search_case {
        powershell_tree::placement where;
        const char* found;  // "System32", "SysWOW64" or "" for the fallbacks
    };
    const search_case cases[] = {
        {powershell_tree::placement::both, "System32"},
        {powershell_tree::placement::system32, "System32"},
        {powershell_tree::placement::syswow64, "SysWOW64"},
        {powershell_tree::placement::none, ""},
    };
    for (const auto& c : cases) {
        const powershell_tree tree(c.where);
        // An empty `found` has the terminator as its first character, which selects the fallback
        // branch.
        EXPECT_EQ(find_powershell_path(), *c.found ? tree.powershell_in(c.found) : usual_or_bare()) << c.found;
    }
    // Both copies exist here, so falling back shows that the missing or unreadable variable
    // decides, not missing files.
    const powershell_tree tree(powershell_tree::placement::both);
    set_environment("SystemRoot", std::nullopt);
    EXPECT_EQ(find_powershell_path(), usual_or_bare());
    set_environment_not_unicode("SystemRoot");
    EXPECT_EQ(find_powershell_path(), usual_or_bare());
}

TEST(PowerShellRunner, TextFileReads) {
    const powershell_tree tree;
    const std::string path = sys::join_path(tree.temp(), "text");
    const auto write = [&](std::string_view bytes) { (void)sys::output_file::create(path)->write(bytes); };
    write("caf\xc3\xa9\r\n");
    // Line ends come back as written: the reader neither trims nor translates.
    EXPECT_EQ(read_text_file(path).text, "caf\xc3\xa9\r\n");
    EXPECT_EQ(read_text_file(path).error, "");
    // A lone 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that never ends
    // here.
    write("caf\xe9");
    EXPECT_EQ(read_text_file(path).error, "stream did not contain valid UTF-8");
    sys::remove_file(path);
    EXPECT_EQ(read_text_file(path).error, sys::os_error{ENOENT}.text());
}

}  // namespace
}  // namespace qmvacc
