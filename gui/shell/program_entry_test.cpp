// The program entry over a recording platform: what the build does in which
// order, the hand-over callback, and each way start-up ends the program.
#include "shell/program_entry.h"

#include <gtest/gtest.h>

#include "shell/shell_test_support.h"

namespace qmvacc {
namespace {

class recording_platform final : public desktop_platform {
public:
    frame::app_handle& windows() override { return windows_; }
    std::optional<std::string> start_single_instance(std::function<void(SingleInstancePayload)> second,
                                                     hand_over_limits given) override {
        log.push_back("single-instance");
        second_start = std::move(second);
        limits = given;
        return election_error;
    }
    std::optional<std::string> open_display() override {
        log.push_back("display");
        return display_error;
    }
    void run(shell_app& app, const std::function<void()>& ready) override {
        log.push_back(&app.windows() == &windows_ ? "run" : "run on other windows");
        ready();
        log.push_back("loop");
        if (during_loop) during_loop();
    }

    std::vector<std::string> log;
    std::optional<std::string> election_error, display_error;
    std::function<void(SingleInstancePayload)> second_start;
    std::optional<hand_over_limits> limits;
    std::function<void()> during_loop;  // the shell lives only while the loop runs
    recording_window_port windows_;
};

TEST(ProgramEntry, ElectsThenOpensTheDisplayThenRunsWithTheTrayBuiltWhenReady) {
    recording_platform platform;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(program_main(platform), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(platform.log, (std::vector<std::string>{"single-instance", "display", "run", "loop"}));
    EXPECT_EQ(platform.windows_.steps(), std::vector<std::string>{"tray"});
}

TEST(ProgramEntry, ALaterStartReachesOnSecondInstance) {
    recording_platform platform;
    platform.during_loop = [&] {
        ASSERT_TRUE(platform.second_start);
        platform.second_start({{"/usr/bin/qmvacc", "--x"}, "/home/u"});
    };
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(program_main(platform), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Pelorin, [\"/usr/bin/qmvacc\", \"--x\"], /home/u\n");
    EXPECT_EQ(platform.windows_.steps(), (std::vector<std::string>{"tray", "show main"}));
}

// Each later start has 10 s to send its whole message, and at most 16 may be
// part-way at once: what the program's listener is given, which the
// listener's own tests hold it to with limits of their own.
TEST(ProgramEntry, TheRunningInstanceServesLaterStartsWithinTheProgramsLimits) {
    recording_platform platform;
    ASSERT_EQ(program_main(platform), 0);
    ASSERT_TRUE(platform.limits);
    EXPECT_EQ(platform.limits->deadline, std::chrono::seconds(10));
    EXPECT_EQ(platform.limits->pending, 16u);
}

TEST(ProgramEntry, BuildFailuresEndWith101BeforeTheLoop) {
    struct failure {
        std::optional<std::string> election, display;
        std::vector<std::string> log;
        std::string report;
    };
    const std::vector<failure> cases{
        {"cannot bind the instance socket", std::nullopt, {"single-instance"},
         "error while running the application: cannot bind the instance socket\n"},
        {std::nullopt, "cannot open display", {"single-instance", "display"},
         "error while running the application: cannot open display\n"},
    };
    for (const failure& c : cases) {
        recording_platform platform;
        platform.election_error = c.election;
        platform.display_error = c.display;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(program_main(platform), 101);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(platform.log, c.log);
        EXPECT_EQ(platform.windows_.steps(), std::vector<std::string>{});
    }
}

TEST(ProgramEntry, AFailedTrayStopsTheProgramWithItsText) {
    recording_platform platform;
    platform.windows_.tray_error = "no notification area";
    program_main(platform);
    EXPECT_EQ(platform.windows_.steps(),
              (std::vector<std::string>{"tray", "stop error while setting up the application: no notification area"}));
}

}  // namespace
}  // namespace qmvacc
