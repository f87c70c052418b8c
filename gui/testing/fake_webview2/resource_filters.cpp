#include "testing/fake_webview2/resource_filters.h"

#include <algorithm>

namespace qmvacc::webview2::fake {

bool wildcard_matches(std::wstring_view pattern, std::wstring_view text) {
    // Greedy, going back only to the last star: each star's run grows by one
    // character per retry, so the work stays within pattern × text.
    std::size_t p = 0, t = 0;
    std::size_t star = std::wstring_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

void resource_filters::add(std::wstring pattern, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    filters_.push_back({std::move(pattern), context});
}

bool resource_filters::match(std::wstring_view uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const filter& f) {
        return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
               wildcard_matches(f.pattern, uri);
    });
}

}  // namespace qmvacc::webview2::fake
