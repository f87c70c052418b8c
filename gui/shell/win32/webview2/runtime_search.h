// Where the web view's runtime is, in this order:
//  1. WebView2Loader.dll beside the program: Microsoft's loader, the
//     documented way in, which then does its own search;
//  2. else the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names, when set: a
//     fixed-version runtime (relative to the program's folder when not
//     absolute); without the runtime's DLL there the start fails, as the
//     loader's own would, rather than run another runtime than the one asked for;
//  3. else the runtime EdgeUpdate has installed: the stable channel
//     machine-wide, then per user, then Beta, Dev and Canary the same way.
//     The Edge browser's own registration is never taken: the browser is not
//     a WebView2 runtime.
// A registered candidate counts only when its version is four numbers, not
// older than the oldest runtime our interfaces need, and its folder holds the
// runtime's DLL; otherwise the next one is tried. The search reads the
// system through runtime_search_system alone, so that the order and the
// rules can be tried against a table.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qmvacc::webview2 {

inline constexpr wchar_t loader_file_name[] = L"WebView2Loader.dll";
inline constexpr char fixed_version_folder_variable[] = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The runtime's DLL below its version folder, for an x64 process.
inline constexpr wchar_t runtime_dll_below_version_folder[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

using runtime_version = std::array<std::uint32_t, 4>;
// The oldest runtime taken: 86.0.616.0, the floor the open loaders set.
// webview2_interfaces.h declares the 1.0 release's interfaces, which the
// runtimes of WebView2's 1.0 release (86) serve; nothing older is known to.
inline constexpr runtime_version oldest_runtime{86, 0, 616, 0};

// "a.b.c.d", each part one to nine decimal digits; nothing for any other text.
std::optional<runtime_version> parse_runtime_version(std::wstring_view text);

enum class registry_root {
    machine,  // HKEY_LOCAL_MACHINE in its 32-bit view, where EdgeUpdate registers machine-wide installs
    user,     // HKEY_CURRENT_USER, for installs by a user without elevation
};

// What the search reads of the system.
class runtime_search_system {
public:
    virtual ~runtime_search_system() = default;
    // The text of the REG_SZ value `name` of `key` under `root`; nothing when
    // the key or the value is missing or is not a text.
    virtual std::optional<std::wstring> registry_text(registry_root root, std::string_view key,
                                                      std::string_view name) const = 0;
    virtual bool is_file(const std::filesystem::path& path) const = 0;
};

// The runtimeType the runtime's entry point takes.
enum class runtime_type : int { installed = 0, fixed_version = 1 };

// What to load, and through which of its exports to make an environment.
struct runtime_entry {
    enum class kind { loader, runtime };
    kind through = kind::loader;
    std::filesystem::path dll;
    runtime_type type = runtime_type::installed;  // for kind::runtime
};

// The runtime to load, or the failure's text for the user, which names what
// was looked for.
std::variant<runtime_entry, std::string> find_runtime(const runtime_search_system& system,
                                                      const std::filesystem::path& program_folder,
                                                      const std::optional<std::wstring>& fixed_version_folder);

// A name or path of the search as its texts show it (UTF-8; a lone
// surrogate, which no path should hold, replaced).
std::string search_text(std::wstring_view text);

// "no WebView2 runtime is installed (0x80070002)": what the loader's
// ERROR_FILE_NOT_FOUND means, and the start of the search's own failure.
std::string no_runtime_text();

}  // namespace qmvacc::webview2
