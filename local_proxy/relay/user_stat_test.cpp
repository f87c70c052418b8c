#include "relay/user_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UserStat : public testing::Test {
protected:
    std::string dir;
    std::string path;
    void SetUp() override {
        char tmpl[] = "/tmp/velbo_user_stat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/stat";
    }
    void TearDown() override {
        close_user_stat();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(UserStat, TruncatesOnFirstUseThenRewritesInPlace) {
    std::ofstream(path) << "old contents";
    EXPECT_EQ(user_stat_value(), -1);
    update_user_stat(path.c_str(), 1);
    EXPECT_EQ(read_file(path), "1");
    EXPECT_EQ(user_stat_value(), 1);
    update_user_stat(path.c_str(), 0);
    EXPECT_EQ(read_file(path), "0");
    EXPECT_EQ(user_stat_value(), 0);
    close_user_stat();
    EXPECT_EQ(user_stat_value(), -1);
    EXPECT_EQ(read_file(path), "0");
}

TEST_F(UserStat, UnopenableFileIsLoggedAndTriedAgain) {
    const std::string missing = dir + "/no/such/dir/stat";
    testing::internal::CaptureStderr();
    update_user_stat(missing.c_str(), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" ERROR [update_user_stat:"), std::string::npos) << log;
    EXPECT_NE(log.find("Open file:" + missing + " failed!\r\n"), std::string::npos) << log;
    EXPECT_EQ(user_stat_value(), -1);  // nothing written: the next change tries again
    update_user_stat(path.c_str(), 1);
    EXPECT_EQ(read_file(path), "1");
}

}  // namespace
