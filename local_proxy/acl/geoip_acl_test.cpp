#include "acl/geoip_acl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <fstream>
#include <string>

#include "acl_fixtures.h"
#include "common/address.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

sockaddr_storage addr(const char* text) {
    sockaddr_storage ss{};
    EXPECT_EQ(get_sockaddr(text, "443", &ss, 0, 0), 0) << text;
    return ss;
}

int action(const char* text) {
    const sockaddr_storage ss = addr(text);
    return vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&ss));
}

class GeoIpAcl : public testing::Test {
protected:
    void TearDown() override { vq_ipgeo_acl_close(); }
};

TEST_F(GeoIpAcl, OpenFailuresAreLogged) {
    temp_dir dir;
    std::ofstream(dir.file("empty.mmdb")).close();
    std::ofstream(dir.file("garbage.mmdb")) << std::string(4096, 'g');
    struct Case {
        std::string path;
        std::string reason;  // after "<path>-"
        bool io_line;
    } cases[] = {
        {dir.file("missing.mmdb"), "Error opening the ", false},  // libmaxminddb's text for a failed open
        {dir.file("empty.mmdb"), "", true},  // mmap of an empty file fails: an I/O error
        {dir.file("garbage.mmdb"), "The MaxMind DB file contains invalid metadata", false},
        {dir.path(), "", true},              // a folder
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(vq_ipgeo_acl_init(c.path.c_str()), -1) << c.path;
        const std::string log = GetCapturedStderr();
        EXPECT_NE(log.find(" ERROR [vq_ipgeo_acl_init:"), std::string::npos) << log;
        EXPECT_NE(log.find("Can't open " + c.path + "-" + c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("GEOIP2 IO error:") != std::string::npos, c.io_line) << log;
        EXPECT_EQ(action("192.0.2.1"), -1);  // nothing open
    }
}

// Pins the lookup to what Debian's libmaxminddb answers: a "country" (or its
// "iso_code") that is missing is an error, so the registered country's code
// is read instead; a code that is there but is not a text is no code.
TEST_F(GeoIpAcl, AddressesInAndOutOfTheDatabase) {
    struct Case {
        const char* db;
        const char* address;
        int want;
    } cases[] = {
        {"geo_main.mmdb", "192.0.2.1", 0},          // country code CN
        {"geo_main.mmdb", "::192.0.2.1", 0},        // the same network seen from IPv6
        {"geo_main.mmdb", "2001:db8:1::5", 0},      // country code JP
        {"geo_main.mmdb", "2001:db8:2::5", -1},     // no entry
        {"geo_main.mmdb", "198.51.100.1", -1},      // no entry
        {"geo_main.mmdb", "198.18.0.1", 0},         // registered country only
        {"geo_main.mmdb", "198.18.1.1", 0},         // country without code, registered country
        {"geo_main.mmdb", "198.18.2.1", -1},        // no country at all
        {"geo_code_numbers.mmdb", "192.0.2.1", -1},   // country code a number: no fallback
        {"geo_code_numbers.mmdb", "198.18.0.1", -1},  // registered country code a number
    };
    for (const auto& c : cases) {
        ASSERT_EQ(vq_ipgeo_acl_init(geo_fixture(c.db).c_str()), 0) << c.db;
        EXPECT_EQ(action(c.address), c.want) << c.db << " " << c.address;
    }
}

TEST_F(GeoIpAcl, LookupErrorsCountAsNotInTheDatabase) {
    ASSERT_EQ(vq_ipgeo_acl_init(geo_fixture("geo_ipv4_only.mmdb").c_str()), 0);
    EXPECT_EQ(action("192.0.2.1"), 0);
    CaptureStderr();
    EXPECT_EQ(action("2001:db8::1"), -1);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" WARN  [vq_ipgeo_acl_action:"), std::string::npos) << log;
    EXPECT_NE(log.find("Got an error from libmaxminddb: "), std::string::npos) << log;
    EXPECT_NE(log.find(" ip[2001:db8::1]\r\n"), std::string::npos) << log;

    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    EXPECT_EQ(vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&unix_addr)), -1);
    EXPECT_EQ(vq_ipgeo_acl_action(nullptr), -1);
}

TEST_F(GeoIpAcl, CloseAndReopen) {
    ASSERT_EQ(vq_ipgeo_acl_init(geo_fixture("geo_main.mmdb").c_str()), 0);
    ASSERT_EQ(vq_ipgeo_acl_init(geo_fixture("geo_main.mmdb").c_str()), 0);  // the first is closed, not leaked
    EXPECT_EQ(action("192.0.2.1"), 0);
    vq_ipgeo_acl_close();
    EXPECT_EQ(action("192.0.2.1"), -1);
    vq_ipgeo_acl_close();
}

}  // namespace
