#include "testing/powershell_tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "system/files.h"
#include "system/process.h"
#include "testing/command_test_support.h"

namespace qmvacc {
namespace {

#ifdef _WIN32
constexpr const char* program_suffix = ".exe";
constexpr const char* temp_variables[] = {"TMP", "TEMP"};
#else
constexpr const char* program_suffix = "";
constexpr const char* temp_variables[] = {"TMPDIR"};
#endif

// Without a separator in the path, find_last_of gives npos, and npos + 1 wraps to 0, which leaves
// the folder part empty.
std::string beside_this_program(const std::string& name) {
    const std::string self = *sys::executable_path();
    return self.substr(0, self.find_last_of("\\/") + 1) + name + program_suffix;
}

void copy_program(const std::string& from, const std::filesystem::path& to) {
    // copy_file does not create missing folders, so they have to exist first; this also lets names
    // contain subfolders.
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(fs_path(from), to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

std::filesystem::path fs_path(const std::string& utf8) {
    // The char8_t text makes the path constructor read UTF-8; on Windows a plain char string would
    // be read in the active code page.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> read_whole_file(const std::string& path) {
    auto content = sys::read_file(path);
    if (!content) return std::nullopt;
    return *content;
}

std::string fake_powershell_program() { return beside_this_program("gui_fake_powershell"); }
std::string argv_writer_program() { return beside_this_program("gui_argv_writer"); }

powershell_tree::powershell_tree(placement where) {
    // The process id separates test programs running at the same time, and the counter separates
    // trees within one process.
    static std::atomic<int> counter{0};
    base_ = std::filesystem::temp_directory_path() /
            ("qmv_powershell_test_" + std::to_string(sys::current_process_id()) + "_" + std::to_string(counter++));
    // Process ids are reused, so an earlier run may have left a folder of this name behind.
    std::filesystem::remove_all(base_);
    for (const char* name : {"root", "temp", "apps"}) std::filesystem::create_directories(base_ / name);
    if (where == placement::system32 || where == placement::both) {
        copy_program(fake_powershell_program(), fs_path(powershell_in("System32")));
    }
    if (where == placement::syswow64 || where == placement::both) {
        copy_program(fake_powershell_program(), fs_path(powershell_in("SysWOW64")));
    }

    const std::vector<std::pair<const char*, std::string>> environment = {
        {"SystemRoot", root()},
        {"FAKE_POWERSHELL_SEEN", utf8_path(base_ / "seen.txt")},
        {"ARGV_WRITER_OUT", utf8_path(base_ / "argv.txt")},
    };
    for (const auto& [name, value] : environment) {
        // The old value is read before the new one is set; an empty optional records that the
        // variable was not set.
        saved_environment_.emplace_back(name, sys::environment_variable(name));
        set_environment(name, value);
    }
#ifndef _WIN32
    // A bare "powershell.exe" is looked up in PATH: an empty folder keeps the
    // host's programs out of the tests.
    std::filesystem::create_directories(base_ / "path");
    saved_environment_.emplace_back("PATH", sys::environment_variable("PATH"));
    set_environment("PATH", utf8_path(base_ / "path"));
#endif
    // Redirected only now: base_ was computed above from the temporary folder in force before this
    // change.
    for (const char* name : temp_variables) {
        saved_environment_.emplace_back(name, sys::environment_variable(name));
        set_environment(name, temp());
    }
}

powershell_tree::~powershell_tree() {
    for (const auto& [name, value] : saved_environment_) set_environment(name, value);
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

std::string powershell_tree::folder(const char* name) const { return utf8_path(base_ / name); }

std::string powershell_tree::powershell_in(const std::string& system_folder) const {
    return utf8_path(base_ / "root" / system_folder / "WindowsPowerShell" / "v1.0" / "powershell.exe");
}

std::string powershell_tree::program(const std::string& name) const {
    const auto path = base_ / "apps" / fs_path(name);
    copy_program(argv_writer_program(), path);
    return utf8_path(path);
}

std::string powershell_tree::system_program(const std::string& name) const {
    const auto path = base_ / "root" / "System32" / fs_path(name);
    copy_program(argv_writer_program(), path);
    return utf8_path(path);
}

std::string powershell_tree::file(const std::string& name) const {
    const auto path = base_ / "apps" / fs_path(name);
    std::filesystem::create_directories(path.parent_path());
    auto out = sys::output_file::create(utf8_path(path));
    if (out) (void)out->write("not a program");
    return utf8_path(path);
}

std::vector<std::string> powershell_tree::temp_files() const {
    std::vector<std::string> names;
    // Directory iteration has no defined order, so the names are sorted below to let tests compare
    // whole lists.
    for (const auto& entry : std::filesystem::directory_iterator(base_ / "temp")) {
        names.push_back(utf8_path(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string powershell_tree::seen() const { return read_whole_file(utf8_path(base_ / "seen.txt")).value_or(""); }

std::optional<powershell_tree::argv_report> powershell_tree::wait_for_argv_report() const {
    const std::string path = utf8_path(base_ / "argv.txt");
    // 600 attempts with 50 ms between them make the 30 s limit; the program writing the report may
    // still be starting.
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (const auto content = read_whole_file(path)) {
            argv_report report;
            // The report is two lines followed by NUL-ended arguments: "42\n/tmp\na b\0\0" gives
            // pid "42", cwd "/tmp" and the arguments "a b" and "".
            const std::size_t first = content->find('\n');
            const std::size_t second = content->find('\n', first + 1);
            report.pid = content->substr(0, first);
            report.cwd = content->substr(first + 1, second - first - 1);
            std::string_view rest = std::string_view(*content).substr(second + 1);
            while (!rest.empty()) {
                const std::size_t end = rest.find('\0');
                report.args.emplace_back(rest.substr(0, end));
                rest.remove_prefix(end + 1);
            }
            return report;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace qmvacc
