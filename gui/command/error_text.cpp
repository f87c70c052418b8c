#include "command/error_text.h"

#include <asio/error.hpp>

#include "system/os_error.h"

namespace qmvacc {

std::string error_text(const std::error_code& ec) {
    // asio reports system errors in a category of its own.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        return sys::os_error{ec.value()}.text();
    }
    return ec.message();
}

}  // namespace qmvacc
