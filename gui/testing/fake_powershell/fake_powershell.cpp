// A stand-in for powershell.exe in the tests of the PowerShell-based
// commands. It checks that it was started as those commands start
// PowerShell (exact arguments, one of the three fixed scripts behind a
// byte-order mark, the environment that names the files), then acts out what
// the real script might do. The action is chosen by the name of the
// executable the script is about, up to its first dot, so that one tree
// serves every case:
//
// description script: "spaced" (JSON with white space), "latin1" (not
//   UTF-8), "exit1" (no result, exit 1), "silent" (no result), "noname"
//   (blank name), "tab" (a raw tab: not JSON), "array" (JSON, not an
//   object); an empty path fails as the real script does (exit 1);
//   anything else a result as the real script would write it.
// icon script: "exit1" (result, then exit 1), "blank", "silent", "latin1";
//   anything else a Base64 PNG between line ends.
// launcher script: "refuse" (error file, exit 1), "error0" (error file,
//   exit 0), "errlatin1" (error file not UTF-8, exit 0), "noisy" (an id,
//   output on both streams, exit 3), "noisyerr" (error file, output on both
//   streams, exit 2), "pid_plus", "pid_minus", "pid_big", "pid_empty" (odd
//   output files), "outdir" (a folder where the output file belongs),
//   "silent0" and "silent1" (nothing, exit 0 or 1), "late" (an id in a file
//   beside the output file, named as it with ".late" added, for the test to
//   move in place while the command waits, exit 0); anything else starts the
//   program (unelevated) with the argument line split as Windows splits it,
//   in the working folder, and writes its id as Set-Content would.
//
// Each run appends one line to the file named in FAKE_POWERSHELL_SEEN:
// "<script kind> <input>" where the input is the path file's content, or
// the program, argument line and working folder joined with "|".
// Exit code 90 means it was started wrongly (the reason is on stderr).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/powershell/embedded_scripts.h"
#include "commands/powershell/path_text.h"
#include "system/files.h"
#include "system/process.h"
#include "testing/fake_powershell/start_program.h"

namespace {

using namespace qmvacc;

[[noreturn]] void complain(const std::string& reason) {
    std::fprintf(stderr, "fake powershell: %s\n", reason.c_str());
    std::exit(90);
}

std::string env(const char* name) {
    const auto value = sys::environment_variable(name);
    return value ? *value : std::string();
}

std::string required_env(const char* name) {
    const auto value = sys::environment_variable(name);
    if (!value || value->empty()) complain(std::string(name) + " is not set");
    return *value;
}

std::string read_or_complain(const std::string& path) {
    auto content = sys::read_file(path);
    if (!content) complain("cannot read " + path + ": " + content.error().text());
    return *content;
}

void write(const std::string& path, std::string_view bytes) {
    auto file = sys::output_file::create(path);
    if (!file || file->write(bytes)) complain("cannot write " + path);
}

void record(const std::string& line) {
    const std::string seen = env("FAKE_POWERSHELL_SEEN");
    if (seen.empty()) return;
    auto before = sys::read_file(seen);
    write(seen, (before ? *before : std::string()) + line + "\n");
}

// The executable's name up to its first dot.
std::string action_of(std::string_view path) {
    const auto name = final_component(path);
    return name ? std::string(name->substr(0, name->find('.'))) : std::string();
}

std::string json_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

int describe(const std::string& input, const std::string& result) {
    const std::string action = action_of(input);
    const std::map<std::string, std::string, std::less<>> fixed = {
        {"spaced", "{ \"name\" : \"Spaced Name\" ,\r\n  \"appId\" : \"C:\\\\Spaced\\\\app.exe\" }\r\n"},
        {"latin1", "{\"name\":\"caf\xe9\",\"appId\":\"x\"}"},
        {"noname", "{\"name\":\" \\t \",\"appId\":\"D:\\\\Only\\\\id.exe\"}"},
        {"tab", "{\"name\":\"a\tb\",\"appId\":\"x\"}"},
        {"array", "[\"name\",\"appId\"]"},
    };
    if (action == "exit1" || input.empty()) return 1;
    if (action == "silent") return 0;
    if (const auto found = fixed.find(action); found != fixed.end()) {
        write(result, found->second);
        return 0;
    }
    write(result, "{\"name\":\"  Described " + json_escaped(file_stem(input)) + " \",\"appId\":\"" + json_escaped(input) + "\"}");
    return 0;
}

constexpr std::string_view png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

int extract_icon(const std::string& input, const std::string& result) {
    const std::string log = required_env("QMV_LOG_PATH");
    if (read_or_complain(log) != "") complain("the log file is not empty");
    const std::string action = action_of(input);
    if (action == "silent") return 0;
    if (action == "blank") {
        write(result, " \r\n\t");
        return 0;
    }
    if (action == "latin1") {
        write(result, "\xff\xfe");
        return 0;
    }
    write(result, "\r\n" + std::string(png_base64) + "\r\n");
    return action == "exit1" ? 1 : 0;
}

int launch(const std::string& program, const std::string& argument_line, const std::string& directory) {
    const std::string output = required_env("QMV_ADMIN_OUTPUT_PATH");
    const std::string error = required_env("QMV_ADMIN_ERROR_PATH");
    const std::string action = action_of(program);
    const std::map<std::string, std::string, std::less<>> pids = {
        {"pid_plus", "+123\r\n"}, {"pid_minus", "-5\r\n"}, {"pid_big", "4294967296\r\n"}, {"pid_empty", "\r\n"}};
    if (const auto found = pids.find(action); found != pids.end()) {
        write(output, found->second);
        return 0;
    }
    if (action == "refuse") {
        write(error, "The operation was canceled by the user.\r\n");
        return 1;
    }
    if (action == "error0") {
        write(error, "  This command cannot be run due to the error: Access is denied.\r\n");
        return 0;
    }
    if (action == "errlatin1") {
        write(error, "Zugriff verweigert \xe4\r\n");
        return 0;
    }
    if (action == "noisy") {
        write(output, "77\r\n");
        std::fputs("a warning\n", stderr);
        std::fputs("some output\n", stdout);
        return 3;
    }
    if (action == "noisyerr") {
        write(error, "denied\r\n");
        std::fputs("  boom \r\n", stderr);
        std::fputs("out\n", stdout);
        return 2;
    }
    if (action == "outdir") return make_directory(output) ? 0 : 90;
    if (action == "silent0") return 0;
    if (action == "silent1") return 1;
    if (action == "late") {
        write(output + ".late", "4321\r\n");
        return 0;
    }
    const auto pid = start_program(program, argument_line, directory);
    if (!pid) {
        write(error, "cannot start " + program);
        return 1;
    }
    write(output, std::to_string(*pid) + "\r\n");
    return 0;
}

std::string_view script_kind(std::string_view text) {
    if (text == description_script_text()) return "description";
    if (text == icon_script_text()) return "icon";
    if (text == launcher_script_text()) return "launcher";
    return {};
}

}  // namespace

int fake_powershell_main(const std::vector<std::string>& args) {
    const std::vector<std::string> inspection = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
    const std::vector<std::string> launcher = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
    const bool is_launcher = args.size() == launcher.size() + 1;
    const auto& expected = is_launcher ? launcher : inspection;
    if (args.size() != expected.size() + 1 || !std::equal(expected.begin(), expected.end(), args.begin())) {
        std::string given;
        for (const auto& arg : args) given += " [" + arg + "]";
        complain("unexpected arguments:" + given);
    }
    const std::string script = read_or_complain(args.back());
    if (!script.starts_with("\xEF\xBB\xBF")) complain("the script has no byte-order mark");
    const std::string_view kind = script_kind(std::string_view(script).substr(3));
    if (kind.empty()) complain("the script is none of the fixed scripts");
    if ((kind == "launcher") != is_launcher) complain(std::string(kind) + " script with the wrong arguments");

    if (!is_launcher) {
        const std::string input = read_or_complain(required_env("QMV_EXE_PATH_FILE"));
        const std::string result = required_env("QMV_RESULT_PATH");
        if (kind == "description" && sys::environment_variable("QMV_LOG_PATH")) complain("QMV_LOG_PATH is set");
        record(std::string(kind) + " " + input);
        return kind == "description" ? describe(input, result) : extract_icon(input, result);
    }
    const std::string program = read_or_complain(required_env("QMV_ADMIN_PROGRAM_FILE"));
    const std::string argument_line = read_or_complain(required_env("QMV_ADMIN_ARGUMENTS_FILE"));
    const std::string directory_file = env("QMV_ADMIN_DIRECTORY_FILE");
    const std::string directory = directory_file.empty() ? std::string() : read_or_complain(directory_file);
    record("launcher " + program + "|" + argument_line + "|" + (directory_file.empty() ? "(none)" : directory));
    return launch(program, argument_line, directory);
}
