#include "shell/gtk/page_scheme.h"

#include <gtest/gtest.h>

namespace qmvacc::gtk {
namespace {

TEST(PageScheme, OnlyTheProgramsOwnSchemeIsItsPage) {
    struct row {
        std::string_view uri;
        bool own;
    };
    const row rows[] = {
        {"pelorin://app/index.html", true}, {"pelorin://app/", true},
        {"pelorinx://app/index.html", false}, {"pelorin:app/index.html", false}, {"pelorin:/app", false},
        {"https://pelorin://app/", false},    {"about:blank", false},            {"data:text/html,x", false},
        {"file:///index.html", false},        {"pelorin", false},                {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_own_page(r.uri), r.own) << r.uri;
}

}  // namespace
}  // namespace qmvacc::gtk
