// The runtime's own export, as a runtime's EmbeddedBrowserWebView.dll has
// it, and nothing else of the DLL: a host that finds the runtime without
// WebView2Loader.dll calls this. It applies the loader's rules (thread,
// apartment, handler, user data folder) and the runtime type's own, and
// logs how it was called, where the test can see which runtime was taken:
//   environment entry=CreateWebViewEnvironmentWithOptionsInternal check-running-instance=1
//     runtime-type=0 module=<this DLL's full path> user-data=<folder> options=null
#include <type_traits>

#include "testing/fake_webview2/environment_request.h"
#include "testing/fake_webview2/fake_files.h"

namespace qmvacc::webview2::fake {
namespace {

HRESULT create_environment(bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
                           IUnknown* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    start_log_once();
    log_line(std::string("environment entry=") + runtime_create_environment_export +
             " check-running-instance=" + (check_running_instance ? "1" : "0") +
             " runtime-type=" + std::to_string(runtime_type) + " module=" + log_text(this_dll().native()) +
             " user-data=" + log_text_or_null(user_data_folder) + " options=" + (options ? "set" : "null"));
    const call c(runtime_create_environment_export);
    if (const HRESULT refused = refuse_thread_or_handler(c, handler); FAILED(refused)) return refused;
    // Fixed version 1, installed 0, unknown -1; nothing else.
    if (runtime_type < -1 || runtime_type > 1) return c.refuse("a runtime type other than -1, 0 or 1", E_INVALIDARG);
    return make_environment(c, user_data_folder, handler);
}

}  // namespace
}  // namespace qmvacc::webview2::fake

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    qmvacc::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* webViewEnvironmentCreatedHandler) {
    return qmvacc::webview2::fake::create_environment(checkRunningInstance, runtimeType, userDataFolder,
                                                      environmentOptions, webViewEnvironmentCreatedHandler);
}
static_assert(std::is_same_v<decltype(&CreateWebViewEnvironmentWithOptionsInternal),
                             qmvacc::webview2::CreateWebViewEnvironmentWithOptionsInternal_function>);
