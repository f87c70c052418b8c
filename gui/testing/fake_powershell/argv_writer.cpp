// A program for the elevated-start tests: writes its process id, its working
// folder and its arguments (each followed by a NUL) to the file named in
// ARGV_WRITER_OUT, through a temporary name so that a reader never sees half.
#include <cstdio>
#include <string>
#include <vector>

#include "system/files.h"
#include "system/process.h"

namespace {

int write_report(const std::vector<std::string>& args) {
    const auto out = sys::environment_variable("ARGV_WRITER_OUT");
    if (!out) return 2;
    const auto cwd = sys::current_directory();
    std::string report = std::to_string(sys::current_process_id()) + "\n" + (cwd ? *cwd : "?") + "\n";
    for (const auto& arg : args) report += arg + '\0';
    const std::string partial = *out + ".partial";
    {
        auto file = sys::output_file::create(partial);
        if (!file || file->write(report)) return 3;
    }
    return std::rename(partial.c_str(), out->c_str()) == 0 ? 0 : 4;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

#include "system/windows/wide_text.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(sys::from_wide(argv[i], sys::unpaired_surrogates::replace));
    }
    return write_report(args);
}
#else
int main(int argc, char** argv) { return write_report(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
