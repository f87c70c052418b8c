// How the web view's runtime is reached: found in the order
// runtime_search.h gives (WebView2Loader.dll beside the program, else the
// runtime itself, fixed-version or installed), loaded by its full path, and
// asked for an environment whose data go in the folder where the runtime
// keeps the page's data, under the user's local application data (an
// installed program's own folder is not writable).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "shell/win32/webview2/runtime_search.h"
#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2 {

// The runtime's objects run the loaded module's code until the process
// ends, so the module, once loaded, stays.
class runtime_loader {
public:
    // The runtime found from the program's own folder, loaded; or the
    // failure's text.
    static std::variant<runtime_loader, std::string> load(const std::filesystem::path& program_folder);

    // Asks for an environment with its data in `user_data_folder`, on the
    // calling thread (the window's); the handler gets it later, on this thread.
    HRESULT create_environment(const std::filesystem::path& user_data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    struct through_runtime {
        CreateWebViewEnvironmentWithOptionsInternal_function create;
        runtime_type type;
    };
    using entry = std::variant<CreateCoreWebView2EnvironmentWithOptions_function, through_runtime>;
    explicit runtime_loader(entry create) : create_(create) {}
    entry create_;
};

// <local application data>\<identifier>; the failure's text when the system
// names no such folder.
std::variant<std::filesystem::path, std::string> user_data_folder(std::string_view identifier);

// What a failed environment means to a user: no runtime installed, or the
// runtime's own error.
std::string environment_failure_text(HRESULT result);

}  // namespace qmvacc::webview2
