#include "testing/fake_webview2/environment_request.h"

#include <filesystem>

#include "system/text_encoding.h"
#include "testing/fake_webview2/commands.h"
#include "testing/fake_webview2/environment.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"
#include "testing/fake_webview2/task_window.h"

namespace qmvacc::webview2::fake {
namespace {

enum class mode {
    normal,
    no_runtime,
    environment_fails,
    controller_fails,
    // The next environment makes no controller, as after a runtime update
    // that removed its version; the mode is then spent (its file emptied),
    // and later environments make theirs.
    controller_fails_once,
    // Every controller fails as when the user data folder is in use with
    // other options.
    controller_invalid_state,
    // Every controller's completion waits for the tests' command, as a
    // runtime slow to start has the host wait.
    controller_waits,
};

mode read_mode() {
    const std::optional<std::string> text = read_file_beside_dll(mode_file);
    if (!text) return mode::normal;
    const std::string_view word = sys::trim_ascii_white_space(*text);
    if (word.empty()) return mode::normal;
    if (word == "no-runtime") return mode::no_runtime;
    if (word == "environment-fails") return mode::environment_fails;
    if (word == "controller-fails") return mode::controller_fails;
    if (word == "controller-fails-once") return mode::controller_fails_once;
    if (word == "controller-invalid-state") return mode::controller_invalid_state;
    if (word == "controller-waits") return mode::controller_waits;
    log_line("bad-mode " + std::string(word));
    return mode::normal;
}

// What the controllers of an environment made in `chosen` mode fail with
// (S_OK: nothing).
HRESULT controller_failure(mode chosen) {
    switch (chosen) {
        case mode::controller_fails:
            return E_FAIL;
        case mode::controller_fails_once:
            write_file_beside_dll(mode_file, "");
            return E_FAIL;
        case mode::controller_invalid_state:
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        default:
            return S_OK;
    }
}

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
    const mode chosen = read_mode();
    // What the real loader answers when no runtime is installed.
    if (chosen == mode::no_runtime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (const HRESULT refused = make_user_data_folder(c, user_data_folder); FAILED(refused)) return refused;
    start_commands_once();
    task_window::of_this_thread().post(
        [handler = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(handler), chosen] {
            if (chosen == mode::environment_fails) {
                handler->Invoke(E_FAIL, nullptr);
                return;
            }
            const auto made = make_object<environment>(controller_failure(chosen), chosen == mode::controller_waits);
            handler->Invoke(S_OK, made.Get());
        });
    return S_OK;
}

}  // namespace qmvacc::webview2::fake
