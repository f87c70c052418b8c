/*
 * Runs the system commands by name through a command_runtime and compares their answers with the
 * real process, environment and sockets. safe_quit would end the test program itself, so a
 * separate probe program calls it, and the test reads that program's output and exit status
 * through a pipe.
 */
#include "commands/system/system_commands.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>

#include "testing/command_test_support.h"
#include "system/process.h"

namespace qmvacc {

#ifdef _WIN32
// The Windows C runtime offers these two functions under names with a leading underscore.
#define popen _popen
#define pclose _pclose
#endif

namespace {

std::string result_text(const command_answer& answer) {
    EXPECT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
    // A non-string answer becomes "", so the caller's comparison fails instead of get throwing.
    return answer.value.is_string() ? answer.value.get<std::string>() : "";
}

#ifdef _WIN32
constexpr char separator = '\\';
constexpr const char* probe_name = "gui_safe_quit_probe.exe";
#else
constexpr char separator = '/';
constexpr const char* probe_name = "gui_safe_quit_probe";
#endif

TEST(SystemCommands, ExePathNamesThisProgram) {
    command_runtime runtime;
    const std::string path = result_text(run_command(runtime, "get_exe_path", json::object()));
    const std::string own = *sys::executable_path();
    EXPECT_EQ(path, own);
    // The name starts after the last separator. Without one, npos + 1 wraps to 0 and the whole
    // path is kept.
    const std::string name = path.substr(path.rfind(separator) + 1);
    EXPECT_TRUE(name.starts_with("gui_")) << path;
#ifdef _WIN32
    EXPECT_EQ(path.substr(1, 2), ":\\") << path;
#else
    EXPECT_EQ(path.front(), '/') << path;
#endif
}

TEST(SystemCommands, SystemRootFromTheEnvironment) {
    command_runtime runtime;
    const auto saved = sys::environment_variable("SystemRoot");
    const auto root = [&] { return result_text(run_command(runtime, "get_system_root", json::object())); };
    // The inner and trailing spaces must come back untouched.
    set_environment("SystemRoot", "D:\\Windows 10 ");
    EXPECT_EQ(root(), "D:\\Windows 10 ");
    set_environment("SystemRoot", std::nullopt);
    EXPECT_EQ(root(), "C:\\Windows");
    set_environment_not_unicode("SystemRoot");
    EXPECT_EQ(root(), "C:\\Windows");
    // The environment belongs to the whole process, so the old value, or its absence, is put back
    // for later tests.
    set_environment("SystemRoot", saved);
}

TEST(SystemCommands, AvailablePortSkipsTakenPorts) {
    command_runtime runtime;
    const auto port = [&](int start, int end) {
        const auto answer = run_command(runtime, "get_a_available_port", json{{"start", start}, {"end", end}});
        EXPECT_EQ(answer.kind, answer_kind::result);
        return answer.value.get<int>();
    };
    EXPECT_EQ(port(2000, 2000), 0);
    EXPECT_EQ(port(3000, 2000), 0);
    EXPECT_EQ(port(0, 1), 0);  // 0 binds, but means "none"

    asio::io_context io;
    // Port 0 lets the system pick a free port, and false turns address reuse off. This constructor
    // also binds and listens, so the port stays occupied while `taken` lives.
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0}, false);
    const int held = taken.local_endpoint().port();
    EXPECT_EQ(port(held, held + 1), 0);
    if (held < 65535) {
        const int next = port(held, held + 2);
        EXPECT_TRUE(next == held + 1 || next == 0) << next;  // held + 1 may be someone else's
    }
}

// The probe writes a line without flushing it, registers a static object that
// reports its destruction and a last step that reports its run, and calls
// safe_quit.
TEST(SystemCommands, SafeQuitFlushesAndExitsWithZero) {
    std::string probe = *sys::executable_path();
    // The probe is looked for in this test program's own folder.
    probe = probe.substr(0, probe.rfind(separator) + 1) + probe_name;
    // The quotes keep a path with spaces together as one word for the shell.
    std::FILE* pipe = popen(("\"" + probe + "\"").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = pclose(pipe);
#ifdef _WIN32
    EXPECT_EQ(status, 0);
#else
    // On POSIX, pclose returns a wait status that must be decoded. On Windows it is the exit code
    // itself.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
    // The exact match also proves what did not happen: " answered", " returned" or " static
    // destructor ran" would show up as extra text.
    EXPECT_EQ(output, "written before safe_quit, then the last step");
}

}  // namespace

}  // namespace qmvacc
