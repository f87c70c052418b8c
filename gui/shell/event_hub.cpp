/*
 * Keeps the listeners of all windows in one list under a mutex and hands each emitted event to
 * those that match. emit copies the matches while locked and delivers after unlocking, so a
 * listener removed in between can still receive that event.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace qmvacc {

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::uint64_t event_hub::listen(std::string window_label, std::string document, std::string event,
                                std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 across all windows and are not handed out again after unlisten.
    const std::uint64_t id = next_id_++;
    listeners_.push_back({id, std::move(window_label), std::move(document), std::move(event), handler});
    return id;
}

bool event_hub::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The id alone is unique; the event must match as well, so an id given with another event's
    // name removes nothing.
    return std::erase_if(listeners_, [&](const listener& l) { return l.id == id && l.event == event; }) > 0;
}

void event_hub::emit(std::string_view event, std::string_view payload_json,
                     std::optional<std::string_view> target_window) {
    std::vector<listener> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : listeners_) {
            if (l.event == event && (!target_window || l.window_label == *target_window)) targets.push_back(l);
        }
    }
    // Outside the lock: a listener may listen or emit in turn.
    for (const auto& l : targets) windows_.deliver_event(l.window_label, l.document, l.handler, event, payload_json);
}

}  // namespace qmvacc
