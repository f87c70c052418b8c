#include <atomic>

#include "divert/divert_driver.h"
#include "divert/driver_service.h"

namespace vqb {

namespace {
std::atomic<divert_driver*> g_driver{nullptr};
std::atomic<driver_service*> g_service{nullptr};
}  // namespace

divert_driver& divert() {
    divert_driver* d = g_driver.load(std::memory_order_acquire);
    return d ? *d : platform_divert_driver();
}

void set_divert_driver(divert_driver* driver) { g_driver.store(driver, std::memory_order_release); }

driver_service& service_manager() {
    driver_service* s = g_service.load(std::memory_order_acquire);
    return s ? *s : platform_driver_service();
}

void set_driver_service(driver_service* service) { g_service.store(service, std::memory_order_release); }

}  // namespace vqb
