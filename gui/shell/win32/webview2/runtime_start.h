// How the web view's runtime is reached: WebView2Loader.dll, loaded at run
// time from the program's own folder and from nowhere else (not the working
// folder, not the search path), and the folder where the runtime keeps the
// page's data, under the user's local application data (an installed
// program's own folder is not writable).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2 {

inline constexpr wchar_t loader_file_name[] = L"WebView2Loader.dll";

// The runtime's objects run the loaded module's code until the process
// ends, so the module, once loaded, stays.
class runtime_loader {
public:
    // The loader beside the program in `folder`, or the failure's text.
    static std::variant<runtime_loader, std::string> load(const std::filesystem::path& folder);

    // Asks for an environment with its data in `user_data_folder`; the
    // handler gets it later, on this thread.
    HRESULT create_environment(const std::filesystem::path& user_data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    explicit runtime_loader(CreateCoreWebView2EnvironmentWithOptions_function create) : create_(create) {}
    CreateCoreWebView2EnvironmentWithOptions_function create_ = nullptr;
};

// <local application data>\<identifier>; the failure's text when the system
// names no such folder.
std::variant<std::filesystem::path, std::string> user_data_folder(std::string_view identifier);

// What a failed environment means to a user: no runtime installed, or the
// runtime's own error.
std::string environment_failure_text(HRESULT result);

}  // namespace qmvacc::webview2
