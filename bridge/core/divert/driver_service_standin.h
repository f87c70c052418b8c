// A service manager that only records the stop requests it gets.
#pragma once

#include <mutex>
#include <string>

#include "divert/driver_service.h"

namespace vqb {

class recording_driver_service final : public driver_service {
public:
    bool stop(const char* service_name) override {
        std::lock_guard lock(mutex_);
        last_name_ = service_name;
        ++requests_;
        return false;
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string last_name() const {
        std::lock_guard lock(mutex_);
        return last_name_;
    }

private:
    mutable std::mutex mutex_;
    int requests_ = 0;
    std::string last_name_;
};

}  // namespace vqb
