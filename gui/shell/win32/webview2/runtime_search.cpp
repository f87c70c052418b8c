#include "shell/win32/webview2/runtime_search.h"


#include "system/windows/hresult_text.h"
#include "system/windows/wide_text.h"

namespace qmvacc::webview2 {
namespace {

namespace fs = std::filesystem;

// EdgeUpdate's client ids of the WebView2 runtime's channels, most stable
// first. The Edge browser's own ({56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}) is
// not among them: the runtime refuses to run as the browser
// (ERROR_NOT_SUPPORTED), so its registration is never looked at.
struct channel {
    std::string_view name;
    std::string_view client;
};
constexpr channel channels[] = {
    {"stable", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"Beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"Dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"Canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};

// A client's registration as Microsoft's guidance for finding the runtime
// reads it: Clients\{id}, with the version in `pv` and the folder of the
// version folders in `location`. The version comes on its own, so the
// version rules read what EdgeUpdate says is installed, and EdgeUpdate's
// mark for an uninstalled runtime (pv 0.0.0.0 or empty, kept beside a live
// install elsewhere) is documented there. The ClientState key's EBWebView
// value (the version folder itself) is not read: it says nothing more.
constexpr std::string_view clients_key = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";

constexpr registry_root roots[] = {registry_root::machine, registry_root::user};

std::string_view scope(registry_root root) { return root == registry_root::machine ? "machine-wide" : "per user"; }

std::string version_text(const runtime_version& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

// The runtime's DLL of one registration, or why the registration does not count.
std::variant<fs::path, std::string> registered_dll(const runtime_search_system& system, registry_root root,
                                                   const std::string& key, const std::wstring& pv) {
    // EdgeUpdate leaves an uninstalled runtime's version empty or 0.0.0.0.
    if (pv.empty()) return std::string("no version, not installed");
    const std::optional<runtime_version> version = parse_runtime_version(pv);
    if (!version) return "version \"" + search_text(pv) + "\" is not four numbers";
    if (*version == runtime_version{}) return std::string("version 0.0.0.0, not installed");
    if (*version < oldest_runtime) return "version " + search_text(pv) + ", older than " + version_text(oldest_runtime);
    const std::optional<std::wstring> location = system.registry_text(root, key, "location");
    if (!location || location->empty()) return "version " + search_text(pv) + ", no location";
    const fs::path folder(*location);
    if (!folder.is_absolute()) return "location \"" + search_text(*location) + "\" is not a full path";
    const fs::path dll = folder / pv / runtime_dll_below_version_folder;
    if (!system.is_file(dll)) return "no " + search_text(dll.native());
    return dll;
}

std::string not_found_code() { return sys::hresult_code(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); }

}  // namespace

std::string search_text(std::wstring_view text) { return sys::from_wide(text, sys::unpaired_surrogates::replace); }

std::optional<runtime_version> parse_runtime_version(std::wstring_view text) {
    runtime_version version{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < version.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != L'.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - start < 9) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - L'0');
            ++at;
        }
        if (at == start) return std::nullopt;
        version[part] = value;
    }
    if (at != text.size()) return std::nullopt;
    return version;
}

std::variant<runtime_entry, std::string> find_runtime(const runtime_search_system& system,
                                                      const fs::path& program_folder,
                                                      const std::optional<std::wstring>& fixed_version_folder) {
    using kind = runtime_entry::kind;
    const fs::path loader = program_folder / loader_file_name;
    if (system.is_file(loader)) return runtime_entry{kind::loader, loader};

    if (fixed_version_folder && !fixed_version_folder->empty()) {
        fs::path folder(*fixed_version_folder);
        if (!folder.is_absolute()) folder = program_folder / folder;
        const fs::path dll = folder / runtime_dll_below_version_folder;
        if (system.is_file(dll)) return runtime_entry{kind::runtime, dll, runtime_type::fixed_version};
        return "the WebView2 runtime that " + std::string(fixed_version_folder_variable) +
               " names is missing: no " + search_text(dll.native()) + " (" + not_found_code() + ")";
    }

    std::string passed_over;
    for (const channel& c : channels) {
        const std::string key = std::string(clients_key) + std::string(c.client);
        for (const registry_root root : roots) {
            const std::optional<std::wstring> pv = system.registry_text(root, key, "pv");
            if (!pv) continue;
            auto dll = registered_dll(system, root, key, *pv);
            if (auto* found = std::get_if<fs::path>(&dll)) {
                return runtime_entry{kind::runtime, std::move(*found), runtime_type::installed};
            }
            passed_over += "; passed over the " + std::string(c.name) + " runtime " + std::string(scope(root)) +
                           ": " + std::get<std::string>(dll);
        }
    }
    return no_runtime_text() + ": looked for " + search_text(loader.native()) + ", then the folder " +
           std::string(fixed_version_folder_variable) +
           " names (not set), then the runtime EdgeUpdate registers (stable, Beta, Dev, Canary; machine-wide, then "
           "per user)" +
           passed_over;
}

std::string no_runtime_text() { return "no WebView2 runtime is installed (" + not_found_code() + ")"; }

}  // namespace qmvacc::webview2
