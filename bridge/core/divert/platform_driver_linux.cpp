// Linux has no diversion driver and no service manager: the library runs over
// the in-memory driver (nothing is diverted) and stop requests are only counted.
#include "base/no_destructor.h"
#include "divert/driver_service_standin.h"
#include "divert/memory_driver.h"

namespace vqb {

namespace {

memory_driver& driver() {
    static no_destructor<memory_driver> instance;
    return *instance;
}

}  // namespace

divert_driver& platform_divert_driver() { return driver(); }

void release_platform_divert_driver() { driver().release_history(); }

driver_service& platform_driver_service() {
    static no_destructor<recording_driver_service> instance;
    return *instance;
}

}  // namespace vqb
