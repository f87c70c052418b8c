#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>

namespace qmvacc {

std::optional<std::string> recording_window_port::create_tray() {
    std::lock_guard lock(mutex_);
    steps_.push_back("tray");
    return tray_error;
}

bool recording_window_port::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    steps_.push_back("show " + std::string(label));
    return has_main_window && label == "main";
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
