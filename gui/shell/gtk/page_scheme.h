// The program's own page lives under the custom scheme pelorin://, served
// from the embedded files; everything else is outside content.
#pragma once

#include <string_view>

namespace qmvacc::gtk {

inline constexpr std::string_view page_scheme = "pelorin";

// Whether `uri` (as the web view reports it, scheme in lower case) is a page
// of the program's own: the page may navigate only there, and only calls
// from there count as the program's own content.
bool is_own_page(std::string_view uri);

}  // namespace qmvacc::gtk
