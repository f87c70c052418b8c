// qmvacc_call NAME [JSON-ARGS]: runs one of qmvacc's commands in a process of
// its own, as the page would call it, and prints the answer (or the error) as
// one JSON line. Exit status: 0 for an answer, 1 for an error, 2 for a wrong
// command line. --list prints the commands with their argument keys.
#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "system/windows/wide_text.h"
#endif

namespace {

// The arguments as UTF-8 (Windows hands a program its narrow arguments in the
// ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(sys::from_wide(wide[i], sys::unpaired_surrogates::replace));
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

const char* const kUsage =
    "usage: qmvacc_call NAME [JSON-ARGS]\n"
    "       qmvacc_call --list\n"
    "Runs one of qmvacc's native commands as the page calls it and prints its answer,\n"
    "or its error, as one JSON line (exit status 0 or 1). JSON-ARGS is an object of the\n"
    "command's argument keys; --list prints every command with its keys and their types.\n"
    "Example: qmvacc_call get_a_available_port '{\"start\":11500,\"end\":11600}'\n";

// One line per command: its name, then its keys with their types.
void print_commands() {
    const auto commands = qmvacc::app_commands();
    size_t width = 0;
    for (const auto& c : commands) width = std::max(width, c.name.size());
    for (const auto& c : commands) {
        std::string line(c.name);
        if (!c.arguments.empty()) line.resize(width + 2, ' ');
        for (size_t i = 0; i < c.arguments.size(); ++i) {
            if (i > 0) line += ", ";
            line += std::string(c.arguments[i].key) + " (" + qmvacc::describe_argument_type(c.arguments[i].type) + ")";
        }
        std::puts(line.c_str());
    }
    std::puts(qmvacc::describe_http_request().c_str());
}

void print_line(const std::string& json_text) {
    std::fwrite(json_text.data(), 1, json_text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qmvacc;
    const auto args = utf8_arguments(argc, argv);
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 2 && args[1] == "--list") {
        print_commands();
        return 0;
    }
    if (args.size() < 2 || args.size() > 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    json payload = json::object();
    if (args.size() == 3) {
        payload = json::parse(args[2], nullptr, false);
        if (payload.is_discarded()) {
            std::fputs("qmvacc_call: JSON-ARGS is not JSON text\n", stderr);
            return 2;
        }
    }
    std::promise<std::pair<answer_kind, std::string>> answered;
    auto answer = answered.get_future();
    int status = 1;
    {
        command_runtime runtime;
        command_call call{args[1], std::move(payload), answer_channel([&answered](answer_kind kind, std::string text) {
                              answered.set_value({kind, std::move(text)});
                          })};
        if (!dispatch_app_command(runtime, call)) {
            print_line(json(command_not_found_text(args[1])).dump());
            return 1;
        }
        const auto [kind, text] = answer.get();
        print_line(text);
        status = kind == answer_kind::result ? 0 : 1;
    }  // the runtime waits for what the command left running
    return status;
}
