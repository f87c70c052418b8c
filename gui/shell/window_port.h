// What the window layer gives the shell: the tray, the window's visibility
// and the page's event listeners. The shell itself draws nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmvacc {

class window_port {
public:
    virtual ~window_port() = default;

    // Builds the tray icon "tray" with its menu; the error's text when
    // building it fails.
    virtual std::optional<std::string> create_tray() = 0;

    // Makes the window `label` visible without focusing it; false when there
    // is no such window or the request failed.
    virtual bool show_window(std::string_view label) = 0;

    // Runs the page's listener `handler` in the window `label` with the event
    // and its JSON payload. Called from any thread: the window layer carries
    // it over to its own.
    virtual void deliver_event(std::string_view label, std::uint64_t handler, std::string_view event,
                               std::string_view payload_json) = 0;
};

}  // namespace qmvacc
