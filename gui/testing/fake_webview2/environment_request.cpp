#include "testing/fake_webview2/environment_request.h"

#include <filesystem>

#include "testing/fake_webview2/commands.h"
#include "testing/fake_webview2/environment.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/modes.h"
#include "testing/fake_webview2/task_window.h"

namespace qmvacc::webview2::fake {
namespace {

// The first environment of the process reads the tests' commands from its
// thread's message loop.
void start_commands_once() {
    static bool started = false;
    if (started) return;
    started = true;
    // Our windows' procedures live in this DLL: it must outlast them.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&start_commands_once), &self);
    start_commands();
}

// The runtime makes the user data folder, relative to the program's own
// folder when the path is relative; the default (none given) lies beside the
// program and is not the stand-in's to make.
HRESULT make_user_data_folder(const call& c, PCWSTR folder) {
    if (folder == nullptr || *folder == L'\0') return S_OK;
    namespace fs = std::filesystem;
    fs::path path(folder);
    if (path.is_relative()) {
        wchar_t program[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, program, MAX_PATH);
        path = fs::path(program).parent_path() / path;
    }
    std::error_code error;
    if (fs::exists(path, error) && !fs::is_directory(path, error)) {
        return c.refuse("the user data folder is a file", HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    }
    fs::create_directories(path, error);
    if (error) return c.refuse("cannot make the user data folder", E_ACCESSDENIED);
    return S_OK;
}

}  // namespace

void start_log_once() {
    static bool started = false;
    if (started) return;
    started = true;
    start_log();
}

HRESULT refuse_thread_or_handler(const call& c, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (const HRESULT refused = require_single_threaded_apartment(c); FAILED(refused)) return refused;
    if (handler == nullptr) return c.refuse("a null handler", E_POINTER);
    return S_OK;
}

HRESULT make_environment(const call& c, PCWSTR user_data_folder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    const environment_faults faults = faults_of_next_environment();
    if (FAILED(faults.call)) return faults.call;
    if (const HRESULT refused = make_user_data_folder(c, user_data_folder); FAILED(refused)) return refused;
    start_commands_once();
    task_window::of_this_thread().post(
        [handler = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(handler), faults] {
            if (FAILED(faults.completion)) {
                handler->Invoke(faults.completion, nullptr);
                return;
            }
            const auto made = make_object<environment>(faults.controller, faults.controller_waits, faults.page);
            handler->Invoke(S_OK, made.Get());
        });
    return S_OK;
}

}  // namespace qmvacc::webview2::fake
