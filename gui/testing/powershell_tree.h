// A fresh folder for the PowerShell-based commands' tests, laid out like the
// parts of a Windows system they touch: "root" (what SystemRoot names) with
// the fake PowerShell in its System32 or SysWOW64 folder, "temp" (the
// temporary folder) and "apps" (programs to describe or start). The
// environment points at it for the tree's life.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qmvacc {

// UTF-8 texts to and from std::filesystem paths, on every system.
std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

class powershell_tree {
public:
    enum class placement { system32, syswow64, both, none };
    explicit powershell_tree(placement where = placement::system32);
    ~powershell_tree();
    powershell_tree(const powershell_tree&) = delete;
    powershell_tree& operator=(const powershell_tree&) = delete;

    // Folders, without a trailing separator.
    std::string root() const { return folder("root"); }
    std::string temp() const { return folder("temp"); }
    std::string apps() const { return folder("apps"); }
    // The PowerShell path under root for `system_folder` ("System32", "SysWOW64").
    std::string powershell_in(const std::string& system_folder) const;

    // A copy of the argument-writing program at apps/<name>; its path.
    std::string program(const std::string& name) const;
    // A copy of the argument-writing program at root/System32/<name>; its path.
    std::string system_program(const std::string& name) const;
    // A small file (not a program) at apps/<name>; its path.
    std::string file(const std::string& name) const;

    // Names of the files left in the temporary folder, sorted.
    std::vector<std::string> temp_files() const;
    // What the fake PowerShell recorded, one line per run.
    std::string seen() const;
    // The argument writer's report: id, working folder, arguments; waits up to 30 s.
    struct argv_report {
        std::string pid;
        std::string cwd;
        std::vector<std::string> args;
    };
    std::optional<argv_report> wait_for_argv_report() const;

private:
    std::string folder(const char* name) const;
    std::filesystem::path base_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_environment_;
};

// The test programs' own tools, which the build puts beside them.
std::string fake_powershell_program();
std::string argv_writer_program();

}  // namespace qmvacc
