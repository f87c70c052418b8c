#include "shell/win32/webview2/recovery.h"

#include <utility>

namespace qmvacc::webview2 {

bool recovery_record::page_may_reload() {
    const auto now = bounds_.now();
    while (!page_exits_.empty() && now - page_exits_.front() >= bounds_.page_exit_window) page_exits_.pop_front();
    page_exits_.push_back(now);
    return static_cast<int>(page_exits_.size()) < bounds_.page_exits;
}

bool recovery_record::browser_may_remake() {
    const auto now = bounds_.now();
    if (browser_remade_ && now - *browser_remade_ < bounds_.browser_exit_window) return false;
    browser_remade_ = now;
    return true;
}

recovery_record::unresponsive_step recovery_record::page_unresponsive() {
    const auto now = bounds_.now();
    auto& episode = unresponsive_;
    // The page responded in between: a new hang, waited out first; what was
    // done for the last is forgotten only after a longer quiet.
    if (episode.last_report) {
        const auto quiet = now - *episode.last_report;
        if (quiet > bounds_.unresponsive_memory) episode = {};
        else if (quiet > 2 * bounds_.unresponsive_interval) episode.waited = false;
    }
    episode.last_report = now;
    if (!std::exchange(episode.waited, true)) return unresponsive_step::wait;
    // What was done gets the same slack as the page: reports that go on
    // without its navigation completing (a reload the hung page never lets
    // through) count towards the next step as reports after it would.
    episode.waited = false;
    constexpr unresponsive_step ladder[] = {unresponsive_step::reload, unresponsive_step::remake,
                                            unresponsive_step::give_up};
    const unresponsive_step step = ladder[episode.steps_taken];
    if (step != unresponsive_step::give_up) ++episode.steps_taken;
    return step;
}

void recovery_record::episode_over() { unresponsive_.waited = false; }

void recovery_record::making_begun() { making_ = {}; }

recovery_record::retry recovery_record::making_failed(bool previous_instance_closing, bool controller_step) {
    if (previous_instance_closing) {
        if (making_.busy_retries >= bounds_.busy_retries) return retry::none;
        ++making_.busy_retries;
        return retry::after_wait;
    }
    if (!controller_step || making_.retried) return retry::none;
    making_.retried = true;
    return retry::now;
}

}  // namespace qmvacc::webview2
