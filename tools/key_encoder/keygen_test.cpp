// velbo_keygen as a user runs it: its help, and texts that differ per run yet
// decode to the same key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "key_decode.h"
#include "subprocess.h"

namespace {

struct run_result {
    int status;
    std::string out;
    std::string err;
};

run_result keygen(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VELBO_KEYGEN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess child(argv);
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value());
    return {status.value_or(-1), child.out(), child.err()};
}

std::string decoded(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t length = 0;
    const char* key = vq_xor_decode(text.c_str(), &length);
    return key ? std::string(key, length) : "(does not decode)";
}

TEST(VelboKeygen, HelpPrintsTheUsageAndSucceeds) {
    for (const char* flag : {"--help", "-h"}) {
        const auto run = keygen({flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.out.rfind("usage: velbo_keygen KEY", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("differs on every run"), std::string::npos) << run.out;
    }
}

TEST(VelboKeygen, EachRunPrintsAnotherTextForTheSameKey) {
    const auto first = keygen({"node secret"});
    const auto second = keygen({"node secret"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(first.out, second.out);  // 3 random filler bytes: equal once in 2^24
    EXPECT_EQ(decoded(first.out), "node secret");
    EXPECT_EQ(decoded(second.out), "node secret");
    EXPECT_EQ(decoded(keygen({"k", "5"}).out), "k");
}

TEST(VelboKeygen, RefusesWhatVelboCouldNotDecode) {
    const struct {
        std::vector<std::string> args;
    } cases[] = {{{}}, {{"key", "6"}}, {{"key", "0"}}, {{std::string(256, 'k')}}, {{"a", "1", "extra"}}};
    for (const auto& c : cases) {
        const auto run = keygen(c.args);
        EXPECT_EQ(run.status, 1) << c.args.size();
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
