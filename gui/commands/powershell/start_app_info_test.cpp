/*
 * Runs the `get_start_app_info` command against a fake PowerShell and compares its JSON answer as
 * a whole. Each test sets up its own `powershell_tree`, which supplies the executable paths and
 * the temporary folder; `describe` sends a path through the command and `app_info` builds the
 * expected object. Tests that check `temp_files()` expect an empty list, so the command must
 * remove its files on success, fallback and failed start alike. The fallback and error tests are
 * built only outside Windows.
 */
#include "commands/powershell/start_app_info.h"

#include <gtest/gtest.h>

#include "system/files.h"
#include "testing/command_test_support.h"
#include "testing/powershell_tree.h"

namespace qmvacc {
namespace {

// The kind check does not stop the test, so after an error answer the caller's comparison fails as
// well, against the error value.
json describe(const std::string& path) {
    command_runtime runtime;
    const auto answer = run_command(runtime, "get_start_app_info", json{{"path", path}});
    EXPECT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
    return answer.value;
}

json app_info(const std::string& name, const std::string& app_id) { return json{{"name", name}, {"appId", app_id}}; }

TEST(StartAppInfo, AnswersWhatTheScriptWrote) {
    const powershell_tree tree;
#ifdef _WIN32
    const std::string path = tree.file("程序 dir\\My App.exe");
#else
    // Quotes and backslashes are legal in a Linux file name, so this one path exercises the
    // escaping that Windows names with quotes could not.
    const std::string path = tree.file("程序 \"quoted\" dir\\back\\My App.exe");  // one name on Linux
#endif
    // The fake answers a name with blanks around it and the path, escaped as the script escapes.
    EXPECT_EQ(describe(path).dump(), app_info("Described My App", path).dump());
    EXPECT_EQ(tree.seen(), "description " + path + "\n");  // the path file: the bytes alone
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
}

#ifndef _WIN32
// Dereferences the result unchecked: pass only paths that can be resolved, which means files
// already created.
std::string canonical(const std::string& path) { return *sys::canonical_path(path); }

TEST(StartAppInfo, FallsBackMemberByMember) {
    const powershell_tree tree;
    struct fallback_case {
        std::string file;  // under apps/; its stem picks what the fake PowerShell does
        std::optional<std::string> name, app_id;  // nullopt: the fallback value
    };
    const fallback_case cases[] = {
        {"spaced.exe", "Spaced Name", "C:\\Spaced\\app.exe"},
        {"noname.exe", std::nullopt, "D:\\Only\\id.exe"},
        {"latin1.exe", std::nullopt, std::nullopt},
        {"tab.exe", std::nullopt, std::nullopt},
        {"array.exe", std::nullopt, std::nullopt},
        {"exit1.exe", std::nullopt, std::nullopt},
        {"silent.tar.exe", std::nullopt, std::nullopt},
        {"silent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string path = tree.file(c.file);
        // Cuts at the last dot only: "silent.tar.exe" gives "silent.tar", and "silent", having no
        // dot, stays whole.
        const std::string stem = c.file.substr(0, c.file.rfind('.') == std::string::npos ? c.file.size()
                                                                                        : c.file.rfind('.'));
        EXPECT_EQ(describe(path).dump(), app_info(c.name.value_or(stem), c.app_id.value_or(canonical(path))).dump())
            << c.file;
    }
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});
}

TEST(StartAppInfo, FallbackIdentifierIsCanonicalOrThePathItself) {
    const powershell_tree tree;
    tree.file("silent.exe");
    const std::string dotted = tree.apps() + "/sub/../silent.exe";
    // `sub` must exist, because POSIX resolves `sub/..` through the real directory.
    std::filesystem::create_directories(fs_path(tree.apps() + "/sub"));
    EXPECT_EQ(describe(dotted), app_info("silent", tree.apps() + "/silent.exe"));

    // Through a link the two members part: the name is the stem of the path as given, "exit1",
    // while the identifier is the link's target, silent.exe.
    std::filesystem::create_symlink(fs_path(tree.apps() + "/silent.exe"),
                                    fs_path(tree.apps() + "/exit1.exe"));
    EXPECT_EQ(describe(tree.apps() + "/exit1.exe"), app_info("exit1", tree.apps() + "/silent.exe"));

    // The folder does not exist, so there is no canonical form and the identifier is the path
    // unchanged. An empty path gives two empty members.
    const std::string missing = tree.apps() + "/nowhere/silent.exe";
    EXPECT_EQ(describe(missing), app_info("silent", missing));
    EXPECT_EQ(describe(""), app_info("", ""));
}

TEST(StartAppInfo, NoPowerShellMeansFallback) {
    const powershell_tree tree(powershell_tree::placement::none);
    const std::string path = tree.file("Tool.exe");
    EXPECT_EQ(describe(path), app_info("Tool", canonical(path)));
    EXPECT_EQ(tree.temp_files(), std::vector<std::string>{});  // removed after the failed start too
}

TEST(StartAppInfo, UnwritableTemporaryFolderIsTheOnlyError) {
    const powershell_tree tree;
    // The tree is already built, so only the command's own temporary files meet the missing
    // folder, and creating them fails with ENOENT.
    set_environment("TMPDIR", tree.temp() + "/missing");
    command_runtime runtime;
    const auto answer = run_command(runtime, "get_start_app_info", json{{"path", tree.file("a.exe")}});
    EXPECT_EQ(error_text_of(answer), "create script failed: " + sys::os_error{ENOENT}.text());
    // TMPDIR still names the missing folder, so this text also shows that the argument is read
    // before a temporary file is tried.
    const auto missing = run_command(runtime, "get_start_app_info", json::object());
    EXPECT_EQ(error_text_of(missing),
              "invalid args `path` for command `get_start_app_info`: command get_start_app_info missing required key "
              "path");
}
#endif

}  // namespace
}  // namespace qmvacc
