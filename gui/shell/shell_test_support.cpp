#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>

#include "shell/window_icon.h"

namespace qmvacc {

bool recording_window_port::step(std::string text) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(text));
    return true;
}

frame::window_handle* recording_window_port::find_window(std::string_view label) {
    return has_main_window && label == frame::main_window_label ? this : nullptr;
}

bool recording_window_port::show() { return step("show main"); }

void recording_window_port::stop_program(std::string_view report) { step("stop " + std::string(report)); }

std::optional<frame::rgba_image> recording_window_port::default_window_icon() {
    const auto icon = qmvacc::default_window_icon();
    return frame::rgba_image{icon, window_icon_side, window_icon_side};
}

std::optional<frame::facility_error> recording_window_port::build_tray(const frame::tray_settings&) {
    step("tray");
    if (tray_error) return frame::facility_error{*tray_error};
    return std::nullopt;
}

void recording_window_port::deliver_event(std::string_view label, std::uint64_t handler, std::string_view event,
                                          std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    steps_.push_back("event " + std::string(event));
    deliveries_.push_back({std::string(label), handler, std::string(event), std::string(payload_json)});
    delivered_.notify_all();
}

std::vector<recording_window_port::delivery> recording_window_port::wait_for_deliveries(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!delivered_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; })) {
        ADD_FAILURE() << "only " << deliveries_.size() << " of " << count << " events within 20 s";
    }
    return deliveries_;
}

std::vector<std::string> recording_window_port::steps() {
    std::lock_guard lock(mutex_);
    return steps_;
}

page_answer call_page(shell_app& app, std::string command, json args, std::string window, call_origin origin) {
    auto promise = std::make_shared<std::promise<page_answer>>();
    auto future = promise->get_future();
    app.route({std::move(command), std::move(args), std::move(window), origin,
               answer_channel([promise](answer_kind kind, std::string text) {
                   promise->set_value({kind, json::parse(text)});
               })});
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 20 s";
        return {answer_kind::error, "no answer"};
    }
    return future.get();
}

scratch_folder::scratch_folder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("pelorin-shell-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

scratch_folder::~scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_folder::utf8() const { return utf8_path(path_); }

}  // namespace qmvacc
