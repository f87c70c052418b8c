#include "shell/gtk/page_scheme.h"

namespace qmvacc::gtk {

bool is_own_page(std::string_view uri) {
    return uri.starts_with(page_scheme) && uri.substr(page_scheme.size()).starts_with("://");
}

}  // namespace qmvacc::gtk
