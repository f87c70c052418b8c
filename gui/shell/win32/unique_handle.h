// A Windows handle closed with its owner.
#pragma once

#include <windows.h>

#include <memory>

namespace qmvacc::win32 {

struct handle_closer {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

}  // namespace qmvacc::win32
