// Error texts of socket and resolver failures.
#pragma once

#include <string>
#include <system_error>

namespace qmvacc {

// Operating-system errors in the "{message} (os error {code})" form; others
// (the resolver's, the library's) by their own message.
std::string error_text(const std::error_code& ec);

}  // namespace qmvacc
