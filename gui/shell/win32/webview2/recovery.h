// How much of the runtime's failing the web view lives through before the
// program gives up on it, and the record of what it has lived through,
// which says at each failure what the host does next. Everything here is
// the window's thread's.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace qmvacc::webview2 {

// The program's figures; the host's tests shorten them and bring their own
// clock.
struct recovery_bounds {
    using clock = std::chrono::steady_clock;

    // A page whose process exits this many times within the window cannot
    // start (security software whose DLLs Windows blocks in the page's
    // process, say): the last exit is reported rather than loaded again.
    int page_exits = 3;
    clock::duration page_exit_window = std::chrono::minutes(1);
    // A browser process that exits within this time of the web view's being
    // made anew for the one before is reported.
    clock::duration browser_exit_window = std::chrono::minutes(1);
    // The runtime reports a page that does not respond "every few seconds"
    // until it responds again (its reference names no figure): 5 s, the
    // upper reading of a few, so that an episode, which ends after twice
    // this without a report, does not end between two reports of one hang.
    clock::duration unresponsive_interval = std::chrono::seconds(5);
    // What was done for a hung page (loaded again, made anew) is remembered
    // until the page has gone this long without a report, so that a page
    // that hangs at every load is reported in the end, however far apart
    // its episodes come, instead of being made anew for ever.
    clock::duration unresponsive_memory = std::chrono::minutes(1);
    // A quick restart, whose previous instance's browser processes may still
    // be closing: ERROR_INVALID_STATE or ERROR_BUSY is tried again this many
    // times, this long apart (3 s in all), before it is reported.
    int busy_retries = 6;
    std::chrono::milliseconds busy_wait{500};

    std::function<clock::time_point()> now = [] { return clock::now(); };
};

class recovery_record {
public:
    explicit recovery_record(const recovery_bounds& bounds) : bounds_(bounds) {}

    // The page's process exited: true when the page may be loaded again,
    // false when this exit is one too many within the window.
    bool page_may_reload();
    // The browser process exited: true when the web view may be made anew
    // (which the next exit's window counts from), false when it was made
    // anew too short a time ago.
    bool browser_may_remake();

    // A report that the page does not respond. The first of an episode is
    // waited out, as the page may only be busy; the second acts, once per
    // episode: the page is loaded again; if it still does not respond once
    // that load completed (or two more reports come while it never does),
    // the web view is made anew; if it still does not respond then, the
    // program gives up. An episode ends once no report has come for twice
    // the runtime's interval; what was done for it, once none has come for
    // the memory's length.
    enum class unresponsive_step { wait, reload, remake, give_up };
    unresponsive_step page_unresponsive();
    // A navigation completed, or the web view was dropped: the episode is
    // over, not what was done for it.
    void episode_over();

    // A new making of the web view begins: at the start, and for a web view
    // that failed; its retries are its own.
    void making_begun();
    // A step of the making failed: tried again at once (a controller's
    // failure, once per making), after a wait (the previous instance still
    // closing, within its bound), or not at all.
    enum class retry { now, after_wait, none };
    retry making_failed(bool previous_instance_closing, bool controller_step);

private:
    const recovery_bounds& bounds_;
    std::deque<recovery_bounds::clock::time_point> page_exits_;  // within the window
    std::optional<recovery_bounds::clock::time_point> browser_remade_;
    struct {
        bool waited = false;  // a report waited out, none acted on since
        std::optional<recovery_bounds::clock::time_point> last_report;
        int steps_taken = 0;  // of the ladder (reload, then remake) for this hang
    } unresponsive_;
    struct {
        bool retried = false;
        int busy_retries = 0;
    } making_;
};

}  // namespace qmvacc::webview2
