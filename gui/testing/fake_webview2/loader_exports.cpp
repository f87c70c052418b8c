// The loader's export the host calls, as WebView2Loader.dll has it. The
// first call of the process empties the log; the first environment it makes
// starts reading the commands, from the message loop of the calling thread.
#include <type_traits>

#include "testing/fake_webview2/environment_request.h"
#include "testing/fake_webview2/fake_files.h"

namespace qmvacc::webview2::fake {
namespace {

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    start_log_once();
    log_line("environment browser-folder=" + log_text_or_null(browser_folder) +
             " user-data=" + log_text_or_null(user_data_folder) + " options=" + (options ? "set" : "null"));
    const call c("CreateCoreWebView2EnvironmentWithOptions");
    if (const HRESULT refused = refuse_thread_or_handler(c, handler); FAILED(refused)) return refused;
    return make_environment(c, user_data_folder, handler);
}

}  // namespace
}  // namespace qmvacc::webview2::fake

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    qmvacc::webview2::ICoreWebView2EnvironmentOptions* environmentOptions,
    qmvacc::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
    return qmvacc::webview2::fake::create_environment(browserExecutableFolder, userDataFolder, environmentOptions,
                                                      environmentCreatedHandler);
}
static_assert(std::is_same_v<decltype(&CreateCoreWebView2EnvironmentWithOptions),
                             qmvacc::webview2::CreateCoreWebView2EnvironmentWithOptions_function>);
