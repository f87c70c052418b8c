// The window "main" and the tray over Win32, on a real (virtual) display:
// the messages the system would send are sent or posted to our windows.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "shell/frame/create_tray.h"
#include "shell/win32/display_scale.h"
#include "shell/win32/win32_tray.h"
#include "shell/win32/win32_window_layer.h"
#include "system/windows/wide_text.h"

namespace qmvacc::win32 {
namespace {

// Handles everything already queued for this thread, as the event loop would.
void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// A left or right release opens the tray menu, which runs its own loop
// until dismissed; a thread timer dismisses it as a user would.
void CALLBACK dismiss_menu(HWND, UINT, UINT_PTR timer, DWORD) {
    EndMenu();
    KillTimer(nullptr, timer);
}

// With no window manager on the virtual display, Wine waits two seconds for
// one at every hide; windows it does not hand to a manager skip the wait. The
// test's Wine prefix is a private copy, so the setting ends with it.
class unmanaged_windows final : public ::testing::Environment {
public:
    void SetUp() override {
        const wchar_t no[] = L"N";
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Managed", REG_SZ, no, sizeof(no)),
                  ERROR_SUCCESS);
    }
};
[[maybe_unused]] const auto* const unmanaged = ::testing::AddGlobalTestEnvironment(new unmanaged_windows);

class Win32Layer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(app_.create_window(window_settings{.icon = icon()}), std::nullopt);
        window_ = app_.window();
        ASSERT_NE(window_, nullptr);
        window_->show();
        pump();
    }

    frame::rgba_image icon() const { return {pixels_, 32, 32}; }
    HWND hwnd() const { return window_->native(); }
    bool visible() const { return IsWindowVisible(hwnd()) != FALSE; }

    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(32 * 32 * 4, 0x80);
    std::ostringstream out_;
    win32_app app_{out_};
    win32_window* window_ = nullptr;
};

TEST_F(Win32Layer, TheWindowIs440By680NotResizableTitledPelorinAndShown) {
    RECT client{};
    ASSERT_TRUE(GetClientRect(hwnd(), &client));
    EXPECT_EQ(client.right - client.left, 440);
    EXPECT_EQ(client.bottom - client.top, 680);
    const LONG_PTR style = GetWindowLongPtrW(hwnd(), GWL_STYLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
    EXPECT_EQ(style & WS_CLIPCHILDREN, WS_CLIPCHILDREN) << "the window would paint over its web view";
    wchar_t title[32] = {};
    GetWindowTextW(hwnd(), title, 32);
    EXPECT_STREQ(title, L"Pelorin");
    EXPECT_TRUE(visible());
    EXPECT_EQ(app_.find_window("main"), window_);
    EXPECT_EQ(app_.find_window("other"), nullptr);
    EXPECT_FALSE(window_->eval_script("window.onExit()"));  // no page to run it
}

// The user may have sized a resizable window: on a new scale it takes the
// place and size the system suggests, which keep the user's.
TEST(Win32LayerResizable, OnANewScaleTheWindowTakesTheSuggestedPlaceAndSize) {
    win32_app app;
    ASSERT_EQ(app.create_window(window_settings{.resizable = true, .icon = {}}), std::nullopt);
    const HWND window = app.window()->native();
    RECT suggested{30, 40, 30 + 700, 40 + 900};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT outer{};
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.left, 30);
    EXPECT_EQ(outer.top, 40);
    EXPECT_EQ(outer.right, 30 + 700);
    EXPECT_EQ(outer.bottom, 40 + 900);
}

TEST_F(Win32Layer, ACloseRequestHidesTheWindowAndKeepsIt) {
    for (int round = 0; round < 2; ++round) {
        SendMessageW(hwnd(), WM_CLOSE, 0, 0);
        EXPECT_TRUE(IsWindow(hwnd()));
        EXPECT_FALSE(visible());
        EXPECT_EQ(window_->is_visible(), false);
        window_->show();
        EXPECT_TRUE(visible());
    }
}

class Win32Tray : public Win32Layer {
protected:
    void SetUp() override {
        Win32Layer::SetUp();
        ASSERT_EQ(frame::create_tray(app_), std::nullopt);
        ASSERT_NE(app_.built_tray(), nullptr);
        ASSERT_NE(tray().message_window(), nullptr);
    }

    void icon_message(UINT mouse_message) {
        if (mouse_message == WM_LBUTTONUP || mouse_message == WM_RBUTTONUP) {
            SetTimer(nullptr, 0, 100, &dismiss_menu);
        }
        PostMessageW(tray().message_window(), tray_callback_message, 1, mouse_message);
        pump();
    }

    // Removing the icon works only while the shell holds it.
    bool shell_holds_icon() {
        NOTIFYICONDATAW data = tray().icon_identity();
        return Shell_NotifyIconW(NIM_DELETE, &data) != FALSE;
    }

    win32_tray& tray() { return *app_.built_tray(); }
};

TEST_F(Win32Tray, TheMenuListsShowHideQuitEnabled) {
    HMENU menu = tray().menu();
    ASSERT_EQ(GetMenuItemCount(menu), 3);
    const wchar_t* texts[] = {L"显示", L"隐藏", L"退出"};
    for (int i = 0; i < 3; ++i) {
        wchar_t text[16] = {};
        GetMenuStringW(menu, i, text, 16, MF_BYPOSITION);
        EXPECT_STREQ(text, texts[i]);
        EXPECT_EQ(GetMenuState(menu, i, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP), 0u);
    }
}

TEST_F(Win32Tray, TheIconIsAddedAgainWhenTheTaskbarIsCreatedAndRemovedWithTheTray) {
    ASSERT_TRUE(shell_holds_icon());  // and now it is gone, as after an Explorer restart
    EXPECT_FALSE(shell_holds_icon());
    // Sent to this window alone: a broadcast would reach every program.
    SendMessageW(tray().message_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(shell_holds_icon());
    SendMessageW(tray().message_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    NOTIFYICONDATAW identity;
    {
        win32_app other;
        ASSERT_EQ(other.create_window(window_settings{.icon = icon()}), std::nullopt);
        ASSERT_EQ(frame::create_tray(other), std::nullopt);
        identity = other.built_tray()->icon_identity();
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &identity));
    }
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &identity));
}

TEST_F(Win32Tray, MenuCommandsReachTheWindowThroughTheFrame) {
    struct step {
        UINT command;
        bool visible_after;
        const char* line;
    };
    // The ids follow the menu: show, hide, quit.
    const step steps[] = {{2, false, ""}, {2, false, ""}, {1, true, ""}, {3, true, "quit click\n"}, {99, true, ""}};
    for (const step& s : steps) {
        out_.str("");
        PostMessageW(tray().message_window(), WM_COMMAND, s.command, 0);
        pump();
        EXPECT_EQ(visible(), s.visible_after) << s.command;
        EXPECT_EQ(out_.str(), s.line) << s.command;
    }
    // "退出" hands the exit to the page, and there is none: the program goes on.
    EXPECT_TRUE(IsWindow(hwnd()));
}

TEST_F(Win32Tray, TheLeftButtonsReleaseTogglesTheWindowAndNothingElseDoes) {
    struct step {
        UINT mouse_message;
        bool visible_after;
    };
    const step steps[] = {
        {WM_LBUTTONDOWN, true},   {WM_LBUTTONUP, false},   {WM_LBUTTONDOWN, false}, {WM_LBUTTONUP, true},
        {WM_RBUTTONDOWN, true},   {WM_RBUTTONUP, true},    {WM_MBUTTONUP, true},    {WM_LBUTTONDBLCLK, true},
        {WM_MOUSEMOVE, true},     {WM_LBUTTONUP, false},   {WM_RBUTTONUP, false},   {WM_LBUTTONUP, true},
    };
    for (const step& s : steps) {
        icon_message(s.mouse_message);
        EXPECT_EQ(visible(), s.visible_after) << std::hex << s.mouse_message;
    }
}

// On Windows 10 1507, whose user32 lacks the functions of 1607: the screen's
// scale stands for every window's, and the frame is AdjustWindowRectEx's.
// Under Wine both ways meet at the system's scale.
TEST_F(Win32Layer, WithoutTheNewerScalingFunctionsTheSystemsScaleAndFrameStandIn) {
    const display_scale& current = display_scale::of_this_system();
    for (const HMODULE lacking : {HMODULE{nullptr}, GetModuleHandleW(L"kernel32.dll")}) {
        const display_scale without(lacking);
        HDC screen = GetDC(nullptr);
        const auto system = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
        EXPECT_EQ(without.system_dpi(), system);
        EXPECT_EQ(current.system_dpi(), system);
        EXPECT_EQ(without.window_dpi(hwnd()), current.window_dpi(hwnd()));
        const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd(), GWL_STYLE));
        RECT framed{0, 0, 440, 680};
        ASSERT_TRUE(AdjustWindowRectEx(&framed, style, FALSE, 0));
        for (const display_scale* scale : {&without, &current}) {
            const SIZE outer = scale->framed({440, 680}, style, system);
            EXPECT_EQ(outer.cx, framed.right - framed.left);
            EXPECT_EQ(outer.cy, framed.bottom - framed.top);
        }
    }
}

TEST_F(Win32Layer, AnImageTheSystemCannotUseGivesNoIcon) {
    const std::vector<std::uint8_t> short_pixels(32 * 32 * 4 - 1);
    EXPECT_EQ(make_icon({short_pixels, 32, 32}), nullptr);
    EXPECT_EQ(make_icon({{}, 0, 0}), nullptr);
    EXPECT_NE(make_icon(icon()), nullptr);
}

}  // namespace
}  // namespace qmvacc::win32
