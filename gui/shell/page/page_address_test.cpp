#include "shell/page/page_address.h"

#include <gtest/gtest.h>

namespace qmvacc {
namespace {

TEST(PageAddress, OnlyAddressesUnderTheRootAreThePagesFiles) {
    constexpr std::string_view root = "http://pelorin.localhost/";
    struct row {
        std::string_view uri;
        std::optional<std::string> path;
    };
    const row rows[] = {
        {"http://pelorin.localhost/index.html", "/index.html"},
        {"http://pelorin.localhost/assets/app.js?v=1#top", "/assets/app.js"},
        {"http://pelorin.localhost/a#b?c", "/a"},
        {"http://pelorin.localhost/", "/"},
        {"http://pelorin.localhost", std::nullopt},
        {"http://pelorin.localhost.example/index.html", std::nullopt},
        {"http://pelorin.localhost@example.com/index.html", std::nullopt},
        {"http://pelorin.localhost:8080/index.html", std::nullopt},
        {"https://pelorin.localhost/index.html", std::nullopt},
        {"http://example.com/http://pelorin.localhost/", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(page_path_under(r.uri, root), r.path) << r.uri;
    EXPECT_EQ(page_path_under("http://pelorin.localhost/x", "http://pelorin.localhost"), std::nullopt)
        << "a root without its closing slash would take longer hosts for its own";
}

}  // namespace
}  // namespace qmvacc
