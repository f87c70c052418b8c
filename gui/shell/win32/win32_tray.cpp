/*
 * Puts an icon in the notification area and turns what the user does with it into frame events.
 * Items come first, then menus that refer to them by handle, then build_tray, which takes one
 * menu, creates the hidden window and adds the icon. From then on messages enter through
 * on_message: the icon's mouse actions go on to on_icon_message, which may open the menu, and a
 * chosen item comes back as WM_COMMAND. Handles are positions in items_ and menus_, so neither
 * list may shrink or be reordered.
 */
#include "shell/win32/win32_tray.h"

#include "shell/frame/tray_icon_click.h"
#include "shell/frame/tray_menu_commands.h"
#include "shell/win32/win32_window_layer.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

constexpr wchar_t tray_class[] = L"PelorinTray";
// Together with the window this names the icon to the shell, so adding and deleting must use the
// same value.
constexpr UINT icon_id = 1;

// One row translates one mouse message. A double click has no button state, and a pointer move has
// neither button nor state.
struct mouse_action {
    UINT message;
    frame::icon_event_kind kind;
    std::optional<frame::mouse_button> button;
    std::optional<frame::button_state> state;
};

constexpr mouse_action mouse_actions[] = {
    {WM_LBUTTONDOWN, frame::icon_event_kind::click, frame::mouse_button::left, frame::button_state::down},
    {WM_LBUTTONUP, frame::icon_event_kind::click, frame::mouse_button::left, frame::button_state::up},
    {WM_RBUTTONDOWN, frame::icon_event_kind::click, frame::mouse_button::right, frame::button_state::down},
    {WM_RBUTTONUP, frame::icon_event_kind::click, frame::mouse_button::right, frame::button_state::up},
    {WM_MBUTTONDOWN, frame::icon_event_kind::click, frame::mouse_button::middle, frame::button_state::down},
    {WM_MBUTTONUP, frame::icon_event_kind::click, frame::mouse_button::middle, frame::button_state::up},
    {WM_LBUTTONDBLCLK, frame::icon_event_kind::double_click, frame::mouse_button::left, std::nullopt},
    {WM_RBUTTONDBLCLK, frame::icon_event_kind::double_click, frame::mouse_button::right, std::nullopt},
    {WM_MBUTTONDBLCLK, frame::icon_event_kind::double_click, frame::mouse_button::middle, std::nullopt},
    {WM_MOUSEMOVE, frame::icon_event_kind::pointer_moved, std::nullopt, std::nullopt},
};

}  // namespace

// The number for "TaskbarCreated" is assigned by the system at run time, so it is kept in a member
// and compared in on_message. No window exists until build_tray.
win32_tray::win32_tray(frame::app_handle& app, frame::rgba_image window_icon, std::ostream& out)
    : app_(app), window_icon_(window_icon), out_(out), taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}

win32_tray::~win32_tray() {
    if (hwnd_ != nullptr) {
        // The icon must go while the window still exists, since the shell identifies it by that
        // window's handle.
        remove_icon();
        DestroyWindow(hwnd_);
    }
    for (const made_menu& made : menus_) {
        // Null entries were released or handed to the tray.
        if (made.handle != nullptr) DestroyMenu(made.handle);
    }
}

std::variant<frame::native_id, frame::facility_error> win32_tray::create_menu_item(std::string_view id,
                                                                                   std::string_view text,
                                                                                   bool enabled) {
    items_.push_back(item{std::string(id), std::string(text), enabled});
    // The size after the push is the handle, so the first item gets 1 and 0 never names an item.
    return static_cast<frame::native_id>(items_.size());
}

std::variant<frame::native_id, frame::facility_error> win32_tray::create_menu(
    std::span<const frame::native_id> items) {
    HMENU handle = CreatePopupMenu();
    if (handle == nullptr) return frame::facility_error{system_error_text("cannot create the tray menu")};
    for (frame::native_id chosen : items) {
        if (chosen == 0 || chosen > items_.size()) {
            // The menu is not in menus_ yet, so the destructor would not find it; each failing
            // path has to destroy it here.
            DestroyMenu(handle);
            return frame::facility_error{"no menu item " + std::to_string(chosen)};
        }
        const item& entry = items_[chosen - 1];
        const std::wstring text = sys::to_wide(entry.text);
        const UINT flags = MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED);
        // Handle 3 refers to items_[2] and gets command id 1 + 3 - 1 = 3; on_message subtracts
        // first_menu_command to reach index 2 again.
        if (!AppendMenuW(handle, flags, first_menu_command + chosen - 1, text.c_str())) {
            // The text is made before DestroyMenu, which could overwrite the last error it reads.
            auto error = frame::facility_error{system_error_text("cannot add a tray menu item")};
            DestroyMenu(handle);
            return error;
        }
    }
    menus_.push_back(made_menu{handle});
    // The first menu is 0x10000 and the second 0x10001, which keeps them apart from the small item
    // handles.
    return menu_handle_base + static_cast<frame::native_id>(menus_.size() - 1);
}

std::optional<frame::rgba_image> win32_tray::default_window_icon() {
    if (window_icon_.pixels.empty()) return std::nullopt;
    return window_icon_;
}

std::optional<frame::facility_error> win32_tray::build_tray(const frame::tray_settings& settings) {
    if (hwnd_ != nullptr) return frame::facility_error{"the tray is already built"};
    // With two menus, 0x10000 and 0x10001 pass, while an item handle such as 3 or the unused
    // 0x10002 is refused.
    if (settings.menu < menu_handle_base || settings.menu - menu_handle_base >= menus_.size()) {
        return frame::facility_error{"no tray menu " + std::to_string(settings.menu)};
    }
    if (!register_window_class(tray_class, &object_window_procedure<win32_tray>)) {
        return frame::facility_error{system_error_text("cannot register the tray window")};
    }
    // A top-level window, never shown: "TaskbarCreated" is broadcast to
    // top-level windows only, so a message-only window would miss it.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    if (hwnd == nullptr) return frame::facility_error{system_error_text("cannot create the tray window")};
    made_menu& attached = menus_[settings.menu - menu_handle_base];
    tray_menu_ = attached.handle;
    attached.handle = nullptr;  // the tray owns it now
    // Kept in a member because add_icon needs it again whenever the taskbar is recreated.
    icon_ = make_icon(settings.image);
    add_icon();
    return std::nullopt;
}

void win32_tray::release(frame::native_id handle) {
    // Item handles fall below the base and are ignored: items stay, as their positions are the
    // command ids of menus in use.
    if (handle < menu_handle_base || handle - menu_handle_base >= menus_.size()) return;
    made_menu& made = menus_[handle - menu_handle_base];
    if (made.handle != nullptr) DestroyMenu(made.handle);  // never attached to the tray
    // The slot stays, so later handles keep their meaning, and null makes a second release or the
    // destructor skip it.
    made.handle = nullptr;
}

NOTIFYICONDATAW win32_tray::icon_identity() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd_;
    data.uID = icon_id;
    return data;
}

void win32_tray::remove_icon() {
    if (hwnd_ == nullptr) return;
    NOTIFYICONDATAW data = icon_identity();
    Shell_NotifyIconW(NIM_DELETE, &data);
}

// The shell's answer is not looked at: a taskbar that is not there yet
// announces itself with "TaskbarCreated", and the icon is added then.
void win32_tray::add_icon() {
    NOTIFYICONDATAW data = icon_identity();
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = tray_callback_message;
    // Without an image the icon is still added and still reports mouse messages.
    if (icon_ != nullptr) {
        data.uFlags |= NIF_ICON;
        data.hIcon = icon_.get();
    }
    Shell_NotifyIconW(NIM_ADD, &data);
}

LRESULT win32_tray::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    // Registration gives 0 when it fails, and 0 is also WM_NULL, which open_menu posts; without
    // the second test each menu use would add the icon again.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        add_icon();
        return 0;
    }
    if (message == tray_callback_message) {
        on_icon_message(static_cast<UINT>(LOWORD(lparam)));
        return 0;
    }
    // A zero high word and a zero lParam mark a command from a menu, not from an accelerator or a
    // control.
    if (message == WM_COMMAND && HIWORD(wparam) == 0 && lparam == 0) {
        const UINT command = LOWORD(wparam);
        if (command >= first_menu_command && command - first_menu_command < items_.size()) {
            frame::handle_tray_menu_event(app_, items_[command - first_menu_command].id, out_);
        }
        return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

void win32_tray::on_icon_message(UINT mouse_message) {
    for (const mouse_action& action : mouse_actions) {
        // Messages without a row are ignored.
        if (action.message != mouse_message) continue;
        frame::handle_tray_icon_event(
            app_, frame::icon_event{.kind = action.kind, .button = action.button, .state = action.state, .tray_id = "tray"});
        // Releasing the left or the right button opens the menu as well.
        if (action.state == frame::button_state::up && action.button != frame::mouse_button::middle) open_menu();
        return;
    }
}

void win32_tray::open_menu() {
    // Null if the menu given to build_tray had already been released.
    if (tray_menu_ == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the null message afterwards lets a second open work.
    SetForegroundWindow(hwnd_);
    // Blocks until the menu closes, handling messages meanwhile. The choice arrives at hwnd_ as
    // WM_COMMAND, and the menu's bottom edge sits at the pointer, so it opens upwards.
    TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
}

}  // namespace qmvacc::win32
