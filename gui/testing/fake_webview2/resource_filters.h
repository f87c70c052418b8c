// The filters of WebResourceRequested: which requests the host is asked to
// answer. A pattern's * matches any run of characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2::fake {

bool wildcard_matches(std::wstring_view pattern, std::wstring_view text);

class resource_filters {
public:
    void add(std::wstring pattern, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
    bool match(std::wstring_view uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
    void clear() { filters_.clear(); }

private:
    struct filter {
        std::wstring pattern;
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    };
    std::vector<filter> filters_;
};

}  // namespace qmvacc::webview2::fake
