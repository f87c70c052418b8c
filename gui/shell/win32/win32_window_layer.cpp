#include "shell/win32/win32_window_layer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/frame/run_event.h"
#include "shell/win32/display_scale.h"
#include "shell/win32/win32_tray.h"
#include "system/os_error.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

constexpr wchar_t window_class[] = L"PelorinWindow";

class close_answer final : public frame::close_request {
public:
    void prevent_close() override { prevented = true; }
    bool prevented = false;
};

}  // namespace

std::string system_error_text(std::string_view what, DWORD code) {
    return std::string(what) + ": " + sys::os_error{static_cast<int>(code)}.text();
}

int run_message_loop() {
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : 1;
}

win32_app::win32_app(std::ostream& out) : out_(out) {}

// The tray goes first: its menu commands reach the window.
win32_app::~win32_app() { tray_.reset(); }

std::optional<std::string> win32_app::create_window(window_settings settings) {
    auto window = std::make_unique<win32_window>(*this, std::move(settings));
    if (window->native() == nullptr) return system_error_text("cannot create the window");
    window_ = std::move(window);
    return std::nullopt;
}

frame::window_handle* win32_app::find_window(std::string_view label) {
    if (window_ == nullptr || window_->native() == nullptr || window_->settings().label != label) return nullptr;
    return window_.get();
}

frame::tray_facility& win32_app::tray() {
    if (!tray_) tray_ = std::make_unique<win32_tray>(*this, window_ ? window_->settings().icon : frame::rgba_image{}, out_);
    return *tray_;
}

// The window and its page are made before the event loop runs and live
// until the process ends, so another thread may read them here.
void win32_app::deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                              std::string_view event, std::string_view payload_json) {
    if (window_ == nullptr || window_->settings().label != label || window_->page() == nullptr) return;
    window_->page()->post_event(document, handler, event, payload_json);
}

void win32_app::remove_tray_and_report(std::string_view report) {
    if (tray_) tray_->remove_icon();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
    std::fflush(stderr);
}

void win32_app::stop_program(std::string_view report) {
    remove_tray_and_report(report);
    std::_Exit(101);
}

void win32_app::stop_program_telling_the_user(std::string_view report) {
    remove_tray_and_report(report);
    const std::wstring text = sys::to_wide(report);
    MessageBoxW(nullptr, text.c_str(), L"Pelorin", MB_OK | MB_ICONERROR);
    std::_Exit(101);
}

win32_window::win32_window(win32_app& app, window_settings settings)
    : app_(app), settings_(std::move(settings)), icon_(make_icon(settings_.icon)) {
    if (!register_window_class(window_class, &object_window_procedure<win32_window>)) return;
    // Without a thick frame and a maximise box the user cannot resize it. The
    // web view is a child window: the window leaves its area unpainted.
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (settings_.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    const display_scale& scale = display_scale::of_this_system();
    const SIZE outer = outer_size(style, scale.system_dpi());
    const std::wstring title = sys::to_wide(settings_.title);
    hwnd_ = CreateWindowExW(0, window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, outer.cx, outer.cy,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr) return;
    // Made at the system's scale; the monitor it came up on may have another.
    take_scale(scale.window_dpi(hwnd_));
    if (icon_ != nullptr) {
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
    }
}

// The settings' inner size is in logical pixels (those of 96 DPI), the
// window's in the physical pixels of its monitor.
SIZE win32_window::outer_size(DWORD style, UINT dpi) const {
    const SIZE inner{MulDiv(settings_.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
                     MulDiv(settings_.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    return display_scale::of_this_system().framed(inner, style, dpi);
}

void win32_window::take_scale(UINT dpi, const POINT* at) {
    const SIZE outer = outer_size(static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), dpi);
    SetWindowPos(hwnd_, nullptr, at ? at->x : 0, at ? at->y : 0, outer.cx, outer.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | (at ? 0 : SWP_NOMOVE));
}

// The page goes first: it lives in the window.
win32_window::~win32_window() {
    page_.reset();
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

std::optional<std::string> win32_window::show_page(webview2::host_settings settings) {
    held_.emplace();
    // The web view is made: what was held is carried out, a focus once the
    // window is shown.
    settings.began = [this, began = std::move(settings.began)] {
        const held_requests held = std::exchange(held_, std::nullopt).value_or(held_requests{});
        if (held.show) show();
        if (began) began();
        if (held.focus) set_focus();
    };
    page_ = std::make_unique<webview2::webview_host>(hwnd_, std::move(settings));
    return page_->start();
}

// ShowWindow answers whether the window was visible before, not whether the
// request worked; a window that still exists has carried it out.
bool win32_window::show() {
    if (held_) return held_->show = true;
    return hwnd_ != nullptr && (ShowWindow(hwnd_, SW_SHOW), IsWindow(hwnd_));
}

bool win32_window::hide() {
    if (held_) *held_ = {};
    return hwnd_ != nullptr && (ShowWindow(hwnd_, SW_HIDE), IsWindow(hwnd_));
}

bool win32_window::set_focus() {
    if (held_) return held_->focus = true;
    return hwnd_ != nullptr && SetForegroundWindow(hwnd_) != FALSE;
}

std::optional<bool> win32_window::is_visible() {
    if (hwnd_ == nullptr || !IsWindow(hwnd_)) return std::nullopt;
    return IsWindowVisible(hwnd_) != FALSE;
}

bool win32_window::eval_script(std::string_view script) { return page_ != nullptr && page_->execute_script(script); }

LRESULT win32_window::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DPICHANGED) {
        // Moved to a monitor of another scale, or its scale changed: the
        // window goes where the system suggests and keeps its inner size in
        // logical pixels (a window the user may resize takes the suggested
        // size, which keeps the user's).
        const RECT& suggested = *reinterpret_cast<const RECT*>(lparam);
        if (settings_.resizable) {
            SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                         suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
        } else {
            const POINT at{suggested.left, suggested.top};
            take_scale(LOWORD(wparam), &at);
        }
        return 0;
    }
    if (page_ != nullptr) {
        switch (message) {
            case WM_SIZE:
                if (wparam != SIZE_MINIMIZED) page_->follow_client_area();
                page_->follow_visibility(IsWindowVisible(hwnd_) != FALSE);
                break;
            case WM_MOVE:
                page_->parent_moved();
                break;
            case WM_SHOWWINDOW:
                page_->follow_visibility(wparam != FALSE);
                break;
            case WM_SETFOCUS:
                page_->focus();
                break;
        }
    }
    if (message == WM_CLOSE) {
        // The title bar's close button, Alt+F4 and the taskbar's close all
        // arrive here; the run-event handler decides.
        close_answer answer;
        frame::on_run_event(app_, frame::run_event{.kind = frame::run_event_kind::window_event,
                                                   .label = settings_.label,
                                                   .window_kind = frame::window_event_kind::close_requested,
                                                   .answer = &answer});
        if (answer.prevented) return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace qmvacc::win32
