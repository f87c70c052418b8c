// The page's event listeners, and the emit that reaches them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/frame/app_ports.h"

namespace qmvacc {

// Letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);

class event_hub {
public:
    explicit event_hub(frame::app_handle& windows) : windows_(windows) {}

    // The listener's id, which unlisten takes. `handler` is the number the
    // document tagged `document` gave it, and each event for it is addressed
    // by both: a page loaded anew numbers its listeners from 1 again, and
    // takes only events addressed to its own tag.
    std::uint64_t listen(std::string window_label, std::string document, std::string event, std::uint64_t handler);
    // False when no listener of `event` has that id.
    bool unlisten(std::string_view event, std::uint64_t id);

    // To every listener of `event`; with a target, to those of that window only.
    void emit(std::string_view event, std::string_view payload_json,
              std::optional<std::string_view> target_window = std::nullopt);

private:
    struct listener {
        std::uint64_t id;
        std::string window_label;
        std::string document;
        std::string event;
        std::uint64_t handler;
    };

    frame::app_handle& windows_;
    std::mutex mutex_;
    std::vector<listener> listeners_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qmvacc
