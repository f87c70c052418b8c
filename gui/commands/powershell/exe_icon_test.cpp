/*
 * Runs get_exe_icon through the command runtime against a powershell_tree and checks two things
 * each time: the answer, and which files remain in the tree's temporary folder. The failure tests
 * are built only outside Windows.
 */
#include "commands/powershell/exe_icon.h"

#include <gtest/gtest.h>

#include "commands/powershell/embedded_scripts.h"
#include "system/files.h"
#include "testing/command_test_support.h"
#include "testing/powershell_tree.h"

namespace qmvacc {
namespace {

constexpr const char* png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

command_answer icon_of(const std::string& path) {
    command_runtime runtime;
    return run_command(runtime, "get_exe_icon", json{{"path", path}});
}

// The file name holds a space and non-ASCII characters, so seen() matches only if the path reached
// the script whole.
TEST(ExeIcon, AnswersTheTrimmedBase64) {
    const powershell_tree tree;
    const std::string path = tree.file("图标 App.exe");
    const auto answer = icon_of(path);
    EXPECT_EQ(answer.kind, answer_kind::result);
    EXPECT_EQ(answer.value, png_base64);
    EXPECT_EQ(tree.seen(), "icon " + path + "\n");
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
}

#ifndef _WIN32
TEST(ExeIcon, Failures) {
    const powershell_tree tree;
    struct failure_case {
        std::string file;
        std::string error;
        bool result_stays;
    };
    // The cases differ only in the file name, which therefore selects how the run goes. Only the
    // unreadable result is expected to stay.
    const failure_case cases[] = {
        {"exit1.exe", "extract icon failed", false},  // a result, but a failed run
        {"blank.exe", "extract icon failed", false},
        {"silent.exe", "extract icon failed", false},
        {"latin1.exe", "read icon result failed: stream did not contain valid UTF-8", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text_of(icon_of(tree.file(c.file))), c.error) << c.file;
        const auto left = tree.temp_files();
        if (c.result_stays) {
            // ASSERT and not EXPECT, because left[0] is read next and must exist.
            ASSERT_EQ(left.size(), 1u) << c.file;
            EXPECT_TRUE(left[0].starts_with("qmv_get_exe_icon_") && left[0].ends_with(".txt")) << left[0];
            // All cases share one tree, so a leftover here would be counted against the next case.
            sys::remove_file(tree.temp() + "/" + left[0]);
        } else {
            EXPECT_EQ(left, std::vector<std::string>{}) << c.file;
        }
    }
}

TEST(ExeIcon, PowerShellThatCannotStart) {
    const powershell_tree tree(powershell_tree::placement::none);
    EXPECT_EQ(error_text_of(icon_of(tree.file("a.exe"))),
              "spawn powershell failed: " + sys::os_error{ENOENT}.text());
    // The script, path and log files stay, all of one stamp.
    const auto left = tree.temp_files();
    ASSERT_EQ(left.size(), 3u);
    // Cutting at the last dot turns a name like "qmv_get_exe_icon_1700000000000.log" into the stem
    // that the other two names must share. The expected list below is in alphabetical order, so
    // temp_files() has to return it that way too.
    const std::string stem = left[0].substr(0, left[0].rfind('.'));
    EXPECT_TRUE(stem.starts_with("qmv_get_exe_icon_")) << stem;
    EXPECT_EQ(left, (std::vector<std::string>{stem + ".log", stem + ".path", stem + ".ps1"}));
    EXPECT_EQ(read_whole_file(tree.temp() + "/" + stem + ".log"), "");
    // The path file holds the bare path, with no byte-order mark and no line feed; only the script
    // gets the mark.
    EXPECT_EQ(read_whole_file(tree.temp() + "/" + stem + ".path"), tree.apps() + "/a.exe");
    EXPECT_EQ(read_whole_file(tree.temp() + "/" + stem + ".ps1"), "\xEF\xBB\xBF" + std::string(icon_script_text()));
}
#endif

}  // namespace
}  // namespace qmvacc
