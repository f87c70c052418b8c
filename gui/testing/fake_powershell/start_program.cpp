#include "testing/fake_powershell/start_program.h"

#ifdef _WIN32
#include <windows.h>

#include "system/text_encoding.h"
#include "system/windows/wide_text.h"
#include "system/windows_command_line.h"

std::optional<std::uint32_t> start_program(const std::string& program, const std::string& argument_line,
                                           const std::string& directory) {
    // As ShellExecuteEx forms it: the quoted program, a blank, the argument line.
    std::wstring command_line = sys::to_wide(sys::quote_windows_argument(program));
    if (!argument_line.empty()) command_line += L" " + sys::to_wide(argument_line);
    const std::wstring wide_directory = sys::to_wide(directory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(sys::to_wide(program).c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, directory.empty() ? nullptr : wide_directory.c_str(), &startup, &info)) {
        return std::nullopt;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

bool make_directory(const std::string& path) { return CreateDirectoryW(sys::to_wide(path).c_str(), nullptr) != 0; }

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(sys::from_wide(argv[i], sys::unpaired_surrogates::replace));
    return fake_powershell_main(args);
}

#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testing/windows_argument_split.h"

std::optional<std::uint32_t> start_program(const std::string& program, const std::string& argument_line,
                                           const std::string& directory) {
    std::vector<std::string> argv_texts = qmvacc::split_windows_arguments(argument_line);
    argv_texts.insert(argv_texts.begin(), program);
    std::vector<char*> argv;
    for (auto& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        if (directory.empty() || chdir(directory.c_str()) == 0) execv(program.c_str(), argv.data());
        const int code = errno;
        (void)!write(report[1], &code, sizeof code);
        _exit(127);
    }
    close(report[1]);
    int code = 0;
    const bool failed = pid < 0 || read(report[0], &code, sizeof code) > 0;
    close(report[0]);
    if (failed) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

bool make_directory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

int main(int argc, char** argv) { return fake_powershell_main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
