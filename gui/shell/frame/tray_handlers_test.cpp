/*
 * Feeds menu ids and icon events to the two tray handlers and compares the requests that reach a
 * fake app and its window, in order. Table cases each get a fresh fake, so a log holds the
 * requests of one case alone. Tests that make several calls on one fake check how the calls follow
 * each other. Failures and missing windows are scripted through the fake's fields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "shell/frame/fake_app.h"
#include "shell/frame/tray_icon_click.h"
#include "shell/frame/tray_menu_commands.h"

namespace qmvacc::frame {
namespace {

using log_lines = std::vector<std::string>;

struct menu_case {
    std::string id;
    bool visible;
    log_lines requests;
    std::string printed;
};

// Ids must match exactly: "Quit", or "quit " with a trailing space, does not even cause a window
// lookup. The visible flag varies to show that the menu, unlike the icon click, does not ask for
// visibility: "show" on a visible window still makes both requests.
TEST(TrayMenuCommands, EachIdMakesItsRequestsInOrder) {
    const std::vector<menu_case> cases{
        {"show", true, {"find main", "show", "focus"}, ""},
        {"show", false, {"find main", "show", "focus"}, ""},
        {"hide", false, {"find main", "hide"}, ""},
        {"quit", false, {"find main", "eval window.onExit()"}, "quit click\n"},
        {"Quit", true, {}, ""},
        {"quit ", true, {}, ""},
        {"", true, {}, ""},
        {"exit", true, {}, ""},
    };
    for (const menu_case& c : cases) {
        testing::fake_app app;
        app.main.visible = c.visible;
        std::ostringstream out;
        handle_tray_menu_event(app, c.id, out);
        EXPECT_EQ(app.log, c.requests) << "id \"" << c.id << "\"";
        EXPECT_EQ(out.str(), c.printed) << "id \"" << c.id << "\"";
    }
}

TEST(TrayMenuCommands, WithoutTheWindowNothingHappensAndNothingIsPrinted) {
    for (const char* id : {"show", "hide", "quit"}) {
        testing::fake_app app;
        // The quit line is printed only after the lookup succeeds, so even "quit" leaves the
        // output empty here.
        app.has_main = false;
        std::ostringstream out;
        handle_tray_menu_event(app, id, out);
        EXPECT_EQ(app.log, log_lines{"find main"}) << id;
        EXPECT_EQ(out.str(), "") << id;
    }
}

TEST(TrayMenuCommands, FailedRequestsAreDroppedAndAFailedShowStillFocuses) {
    testing::fake_app app;
    app.main.fail_requests = true;
    std::ostringstream out;
    handle_tray_menu_event(app, "show", out);
    // Two quits in a row each print and call the script, since the handler remembers nothing of an
    // earlier one.
    handle_tray_menu_event(app, "quit", out);
    handle_tray_menu_event(app, "quit", out);
    EXPECT_EQ(app.log, (log_lines{"find main", "show", "focus", "find main", "eval window.onExit()", "find main",
                                  "eval window.onExit()"}));
    EXPECT_EQ(out.str(), "quit click\nquit click\n");
}

TEST(TrayMenuCommands, AClosedOutputDoesNotHoldBackTheExitCall) {
    testing::fake_app app;
    std::ostringstream out;
    // With badbit set, the write of the quit line fails before the script call is due.
    out.setstate(std::ios::badbit);
    handle_tray_menu_event(app, "quit", out);
    EXPECT_EQ(app.log, (log_lines{"find main", "eval window.onExit()"}));
}

// Builds a plain click; the cases spell out the other kinds, whose state is empty.
icon_event click(mouse_button button, button_state state) {
    return {icon_event_kind::click, button, state, "tray"};
}

struct click_case {
    const char* name;
    icon_event event;
    log_lines requests;
};

// Each row except the left release fails the check on kind, button or state, so the handler
// returns before the window lookup and the log stays empty.
TEST(TrayIconClick, OnlyTheLeftReleaseActs) {
    const std::vector<click_case> cases{
        {"left press", click(mouse_button::left, button_state::down), {}},
        {"left release", click(mouse_button::left, button_state::up), {"find main", "visible?", "hide"}},
        {"right press", click(mouse_button::right, button_state::down), {}},
        {"right release", click(mouse_button::right, button_state::up), {}},
        {"middle release", click(mouse_button::middle, button_state::up), {}},
        {"double click", {icon_event_kind::double_click, mouse_button::left, std::nullopt, "tray"}, {}},
        {"pointer entered", {icon_event_kind::pointer_entered, std::nullopt, std::nullopt, "tray"}, {}},
        {"pointer moved", {icon_event_kind::pointer_moved, std::nullopt, std::nullopt, "tray"}, {}},
        {"pointer left", {icon_event_kind::pointer_left, std::nullopt, std::nullopt, "tray"}, {}},
    };
    for (const click_case& c : cases) {
        testing::fake_app app;
        handle_tray_icon_event(app, c.event);
        EXPECT_EQ(app.log, c.requests) << c.name;
    }
}

TEST(TrayIconClick, OneClickTogglesOnceEachWay) {
    testing::fake_app app;
    app.main.visible = false;
    // Starting hidden, the first round shows and focuses and the second hides. Four events give
    // two toggles; acting on the press as well would undo each one.
    for (int round = 0; round < 2; ++round) {
        handle_tray_icon_event(app, click(mouse_button::left, button_state::down));
        handle_tray_icon_event(app, click(mouse_button::left, button_state::up));
    }
    EXPECT_EQ(app.log, (log_lines{"find main", "visible?", "show", "focus", "find main", "visible?", "hide"}));
    EXPECT_FALSE(app.main.visible);
}

TEST(TrayIconClick, UnknownVisibilityShowsAndFocusesAndAMissingWindowIsIgnored) {
    testing::fake_app app;
    app.main.visibility_unknown = true;
    // The failed show must not hold back the focus request.
    app.main.fail_requests = true;
    handle_tray_icon_event(app, click(mouse_button::left, button_state::up));
    EXPECT_EQ(app.log, (log_lines{"find main", "visible?", "show", "focus"}));

    testing::fake_app empty;
    empty.has_main = false;
    handle_tray_icon_event(empty, click(mouse_button::left, button_state::up));
    EXPECT_EQ(empty.log, log_lines{"find main"});
}

}  // namespace
}  // namespace qmvacc::frame
