// Test stand-in for the programs the scopes run (sysproxy, velbo, taskkill):
// appends one JSON line {"program", "args", "cwd", "path"} (path: the file
// that ran) to the file named by PELORIN_STANDIN_RECORD, writes "代理" in GBK
// to standard output and "warn" to standard error, and ends with code 0.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

namespace {
std::string utf8(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

// The vector as CommandLineToArgvW reads the command line.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8(argv[i]));
    LocalFree(argv);
    return out;
}

std::filesystem::path running_file() {
    wchar_t path[32768];
    const DWORD size = GetModuleFileNameW(nullptr, path, 32768);
    return std::filesystem::path(std::wstring(path, size));
}
}  // namespace
#else
namespace {
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path running_file() { return std::filesystem::read_symlink("/proc/self/exe"); }
}  // namespace
#endif

namespace {
std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
}  // namespace

int main(int argc, char** argv) {
    const auto args = arguments(argc, argv);
    if (const char* record = std::getenv("PELORIN_STANDIN_RECORD")) {
        const std::string record_path(record);
        nlohmann::json line{{"program", utf8_of(std::filesystem::path(args.at(0)).stem())},
                            {"args", std::vector<std::string>(args.begin() + 1, args.end())},
                            {"cwd", utf8_of(std::filesystem::current_path())},
                            {"path", utf8_of(running_file())}};
        std::ofstream(std::filesystem::path(std::u8string(record_path.begin(), record_path.end())), std::ios::app)
            << line.dump() << '\n';
    }
    std::fputs("\xB4\xFA\xC0\xED\n", stdout);
    std::fputs("warn\n", stderr);
    return 0;
}
