/*
 * Finds the web view's runtime on the real system, loads its DLL and asks it for an environment.
 * load runs find_runtime over the registry and the files, loads the chosen DLL and keeps its
 * export in a variant: the loader's function, or the runtime's own together with its type.
 * create_environment then calls whichever of the two is held, so it needs a runtime_loader that
 * load returned. user_data_folder supplies a path for that call, and environment_failure_text puts
 * a failed result into words.
 */
#include "shell/win32/webview2/runtime_start.h"

#include <shlobj.h>

#include <optional>

#include "system/process.h"
#include "system/registry.h"
#include "system/windows/hresult_text.h"
#include "system/windows/last_error.h"
#include "system/windows/wide_text.h"

namespace qmvacc::webview2 {
namespace {

namespace fs = std::filesystem;

// The registry and the files as they are.
class system_as_it_is final : public runtime_search_system {
public:
    std::optional<std::wstring> registry_text(registry_root root, std::string_view key,
                                              std::string_view name) const override {
        // EdgeUpdate is a 32-bit program, so its machine-wide keys lie in the registry's 32-bit
        // view, which a 64-bit process has to ask for. The current user's Software key is not
        // split that way.
        auto opened = root == registry_root::machine ? sys::registry_key::open_local_machine_32bit(key)
                                                     : sys::registry_key::open_current_user(key);
        if (!opened) return std::nullopt;
        const std::optional<sys::registry_value> value = opened->query(name);
        // Just a plain string counts; a value of another type is treated as missing.
        if (!value || value->type != sys::reg_type::sz) return std::nullopt;
        std::wstring text = sys::to_wide(sys::utf16le_bytes_to_utf8(value->data));
        // The stored text may or may not end with its null.
        if (const std::size_t end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
        return text;
    }

    bool is_file(const fs::path& path) const override {
        std::error_code ignored;
        // With the error_code an unreachable drive or a denied folder is simply no file; the other
        // overload would throw out of the search.
        return fs::is_regular_file(path, ignored);
    }
};

template <class Function>
Function export_of(HMODULE module, const char* name) {
    // The step through void* avoids the compiler's warning about casting between unlike function
    // types. A missing export stays null, which the callers test; nothing checks that Function
    // matches the export's real signature.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// On success the module's handle is not kept, since the module is never unloaded; on failure
// nothing stays loaded.
std::variant<runtime_loader, std::string> runtime_loader::load(const fs::path& program_folder) {
    std::optional<std::wstring> fixed_version_folder;
    if (auto value = sys::environment_variable(fixed_version_folder_variable)) {
        fixed_version_folder = sys::to_wide(*value);
    }
    auto found = find_runtime(system_as_it_is(), program_folder, fixed_version_folder);
    if (auto* failure = std::get_if<std::string>(&found)) return std::move(*failure);
    const runtime_entry& chosen = std::get<runtime_entry>(found);

    // The full path names the file; its own imports come from its folder or
    // from System32, never from the working folder.
    HMODULE module = LoadLibraryExW(chosen.dll.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return "cannot load " + search_text(chosen.dll.native()) + ": " + sys::last_error().text();
    }
    if (chosen.through == runtime_entry::kind::loader) {
        if (auto create = export_of<CreateCoreWebView2EnvironmentWithOptions_function>(module,
                                                                                        create_environment_export)) {
            return runtime_loader(create);
        }
        // None of the module's objects exist yet, so it can still be unloaded here.
        FreeLibrary(module);
        return search_text(chosen.dll.native()) + " has no " + create_environment_export;
    }
    if (auto create = export_of<CreateWebViewEnvironmentWithOptionsInternal_function>(
            module, runtime_create_environment_export)) {
        return runtime_loader(through_runtime{create, chosen.type});
    }
    FreeLibrary(module);
    return search_text(chosen.dll.native()) + " has no " + runtime_create_environment_export +
           " (a WebView2Loader.dll beside the program would find the runtime in its own way)";
}

// The runtime's entry point as the loader calls it: a creation for a user
// data folder another version of the runtime already runs is handed to that
// one (checkRunningInstance), as after an update installed side by side.
// No options, as through the loader.
HRESULT runtime_loader::create_environment(const fs::path& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (const auto* runtime = std::get_if<through_runtime>(&create_)) {
        // The enumerator's number goes out as runtimeType, so runtime_type has to keep the
        // export's numbering: 0 installed, 1 fixed version.
        return runtime->create(true, static_cast<int>(runtime->type), user_data_folder.c_str(), nullptr, handler);
    }
    // The null browser folder leaves finding the runtime to the loader.
    return std::get<CreateCoreWebView2EnvironmentWithOptions_function>(create_)(nullptr, user_data_folder.c_str(),
                                                                                nullptr, handler);
}

std::variant<fs::path, std::string> user_data_folder(std::string_view identifier) {
    PWSTR local = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    if (FAILED(result)) {
        // The shell asks for this free after a failure as well; a null pointer is allowed.
        CoTaskMemFree(local);
        return "no local application data folder (" + sys::hresult_code(result) + ")";
    }
    fs::path folder = fs::path(local) / sys::to_wide(identifier);
    CoTaskMemFree(local);
    return folder;
}

std::string environment_failure_text(HRESULT result) {
    // This is 0x80070002, which the loader returns when it finds no runtime.
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return no_runtime_text();
    return "the WebView2 runtime cannot start: " + sys::hresult_text(result);
}

}  // namespace qmvacc::webview2
