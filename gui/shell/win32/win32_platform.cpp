#include "shell/win32/win32_platform.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "shell/win32/object_window.h"
#include "shell/window_look.h"
#include "system/process.h"
#include "system/windows/hresult_text.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

constexpr wchar_t hand_over_class[] = L"PelorinHandOver";
constexpr UINT second_start_message = WM_APP + 2;  // lParam: the SingleInstancePayload

}  // namespace

win32_platform::win32_platform() = default;

// The server thread may be handing a start to the window: stop it first.
win32_platform::~win32_platform() {
    sys::set_last_step(nullptr);
    instance_.reset();
    if (hand_over_window_ != nullptr) DestroyWindow(hand_over_window_);
}

std::optional<std::string> win32_platform::start_single_instance(
    std::function<void(SingleInstancePayload)> second_start, hand_over_limits limits) {
    auto names = names_for_this_user();
    if (auto* error = std::get_if<std::string>(&names)) return *error;
    election elected = elect_instance(std::get<instance_names>(names), this_start());
    if (auto* error = std::get_if<election_error>(&elected)) return error->text;
    if (std::holds_alternative<handed_over>(elected)) {
        // The running instance has dealt with this start: nothing of ours exists yet.
        std::fflush(nullptr);
        std::exit(0);
    }
    instance_ = std::move(std::get<std::unique_ptr<instance_owner>>(elected));
    second_start_ = std::move(second_start);
    limits_ = limits;
    return std::nullopt;
}

// Windows needs no display opened; the window classes are registered when
// the windows are made.
std::optional<std::string> win32_platform::open_display() { return std::nullopt; }

// The web view's runtime lives in the single-threaded apartment of the
// thread that makes it, and so do the shell's own COM objects: the window's
// thread enters it before any window exists.
std::optional<std::string> win32_platform::enter_window_apartment() {
    apartment_.emplace(sys::apartment::single_threaded);
    if (apartment_->entered()) return std::nullopt;
    return "the window's thread cannot enter a single-threaded apartment: " + sys::hresult_text(apartment_->result());
}

void win32_platform::run(shell_app& app, const std::function<void()>& ready) {
    if (auto error = enter_window_apartment()) {
        windows_.stop_program_telling_the_user("error while running the application: " + *error);
        return;
    }
    const app_context& context = app.context();
    if (auto error = windows_.create_window(configured_window_look(context))) {
        windows_.stop_program("error while running the application: " + *error);
        return;
    }
    // The window shows once its page has begun: a program that cannot make
    // its web view stops without ever showing an empty window.
    if (auto error = show_page(app)) {
        windows_.stop_program_telling_the_user("error while running the application: " + *error);
        return;
    }
    // The program's normal end (the page's exit path ends in safe_quit or
    // process.exit) closes the web view first: its browser processes begin
    // to end at once, and a quick restart finds the user data folder free
    // sooner.
    sys::set_last_step([this] {
        if (webview2::webview_host* page = windows_.window()->page()) page->close_for_exit();
    });

    if (instance_) {
        register_window_class(hand_over_class, &procedure);
        hand_over_window_ = CreateWindowExW(0, hand_over_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                            GetModuleHandleW(nullptr), nullptr);
        if (hand_over_window_ == nullptr) {
            windows_.stop_program(system_error_text("error while running the application: no hand-over window"));
            return;
        }
        SetWindowLongPtrW(hand_over_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // Sent, not posted: the start is answered only once the event loop's
        // thread has handled it.
        instance_->serve(
            [window = hand_over_window_](SingleInstancePayload start) {
                SendMessageW(window, second_start_message, 0, reinterpret_cast<LPARAM>(&start));
            },
            limits_);
    }
    ready();
    run_message_loop();
}

std::optional<std::string> win32_platform::show_page(shell_app& app) {
    const app_context& context = app.context();
    const auto program = sys::executable_path();
    if (!program) return "cannot find the program's own folder: " + program.error().text();
    auto data_folder = webview2::user_data_folder(context.config.identity.identifier);
    if (auto* failure = std::get_if<std::string>(&data_folder)) return *failure;

    webview2::host_settings settings;
    settings.loader_folder = std::filesystem::path(sys::to_wide(*program)).parent_path();
    settings.user_data_folder = std::get<std::filesystem::path>(data_folder);
    settings.assets = &context.assets;
    settings.content_security_policy = context.config.security.content_security_policy;
    settings.start_path = std::string("/").append(context.config.window.content);
    settings.window_label = std::string(context.config.window.label);
    settings.route = [&app](page_call call) { app.route(std::move(call)); };
    settings.began = [this] { windows_.window()->show(); };
    settings.fail = [this](std::string text) {
        windows_.stop_program_telling_the_user("error while running the application: " + text);
    };
    return windows_.window()->show_page(std::move(settings));
}

LRESULT CALLBACK win32_platform::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<win32_platform*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message != second_start_message || self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    self->second_start_(std::move(*reinterpret_cast<SingleInstancePayload*>(lparam)));
    return 0;
}

int run_program() {
    // The program's lines end with a line feed alone, as on every platform;
    // text mode would put a carriage return before it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    win32_platform platform;
    return program_main(platform);
}

}  // namespace qmvacc::win32
