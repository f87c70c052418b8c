/*
 * Lets tests drive the shell without a real window and look at what it asked for. Requests to the
 * window layer are appended to a list under a mutex, and event deliveries also wake a test waiting
 * on the condition variable. Page calls go through the shell's routing and come back through a
 * promise, so the caller can block until the answer arrives. A test that needs side programs is
 * run again as a child process from a scratch folder, and the parent judges the child's result.
 */
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>

#include "shell/window_icon.h"
#include "system/child_process.h"
#include "system/files.h"
#include "system/process.h"

namespace qmvacc {

// Takes the lock itself, so it must not be called with mutex_ held. The constant true serves as
// the success result of the window calls that return it.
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
    // Recorded before the error is considered, so a build that fails still shows up among the
    // steps.
    step("tray");
    if (tray_error) return frame::facility_error{*tray_error};
    return std::nullopt;
}

void recording_window_port::deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                                          std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    // Pushed directly because step() would lock the same mutex a second time. Both lists change
    // under one lock, so a test woken by the delivery also finds its step.
    steps_.push_back("event " + std::string(event));
    deliveries_.push_back(
        {std::string(label), std::string(document), handler, std::string(event), std::string(payload_json)});
    delivered_.notify_all();
}

std::vector<recording_window_port::delivery> recording_window_port::wait_for_deliveries(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so events that came earlier count. After a
    // timeout the list is still returned and may be shorter than asked; it may also be longer if
    // more events arrived.
    if (!delivered_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; })) {
        ADD_FAILURE() << "only " << deliveries_.size() << " of " << count << " events within 20 s";
    }
    return deliveries_;
}

std::vector<std::string> recording_window_port::steps() {
    std::lock_guard lock(mutex_);
    return steps_;
}

page_answer call_page(shell_app& app, std::string command, json args, std::string window, call_origin origin,
                      std::string document) {
    // Shared with the answer callback, because an answer may arrive after the wait below has given
    // up and this function has returned.
    auto promise = std::make_shared<std::promise<page_answer>>();
    auto future = promise->get_future();
    app.route({std::move(command), std::move(args), std::move(window), std::move(document), origin,
               answer_channel([promise](answer_kind kind, std::string text) {
                   promise->set_value({kind, json::parse(text)});
               })});
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 20 s";
        return {answer_kind::error, "no answer"};
    }
    return future.get();
}

namespace {
constexpr const char* beside_side_programs = "PELORIN_BESIDE_SIDE_PROGRAMS";

// A hard link where the folders share a file system, else a copy.
void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With an error code a failed link does not throw and leads to the copy instead; a failed copy
    // does throw.
    std::error_code no_link;
    std::filesystem::create_hard_link(from, to, no_link);
    if (no_link) std::filesystem::copy_file(from, to);
}
}  // namespace

bool running_beside_side_programs() {
    // The variable is set for the child started below, so the copy stops here and goes on with its
    // test instead of starting a further copy.
    if (sys::environment_variable(beside_side_programs)) return true;
    const auto self = sys::executable_path();
    if (!self) {
        ADD_FAILURE() << "no path of the test program: " << self.error().text();
        return false;
    }
    // Must live until the child has ended, as its destructor deletes the programs the child runs
    // from.
    const scratch_folder folder;
    const auto file_name = [](const std::string& path) { return std::filesystem::path(path).filename(); };
    const std::filesystem::path copy = folder.path() / file_name(*self);
    place(*self, copy);
    const std::filesystem::path standin = sys::side_program_path("side_program_standin");
    for (const char* side_program : {"velbo", "sysproxy"}) {
        place(standin, folder.path() / file_name(sys::side_program_path(side_program)));
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The full name of the current test, so the child runs this one and not the whole suite.
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const auto done = sys::run_program({utf8_path(copy), {filter}, {}, {{beside_side_programs, "1"}}});
    if (!done) {
        ADD_FAILURE() << "cannot run " << utf8_path(copy) << ": " << done.error().text();
    } else {
        // A filter that matched nothing would pass as well.
        EXPECT_TRUE(done->exit.code == 0 && done->out.find("[  PASSED  ] 1 test.") != std::string::npos)
            << "in the folder with the side programs:\n" << done->out << done->err;
    }
    return false;
}

scratch_folder::scratch_folder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("pelorin-shell-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

scratch_folder::~scratch_folder() {
    // Errors are dropped because an exception leaving a destructor would end the test program;
    // files that cannot be removed stay behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_folder::utf8() const { return utf8_path(path_); }

}  // namespace qmvacc
