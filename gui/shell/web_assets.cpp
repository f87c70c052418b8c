#include "shell/web_assets.h"

#include <algorithm>

namespace qmvacc {

const web_asset* web_asset_table::find(std::string_view path) const {
    const auto it = std::find_if(assets_.begin(), assets_.end(), [&](const web_asset& a) { return a.path == path; });
    return it == assets_.end() ? nullptr : &*it;
}

}  // namespace qmvacc
