// The service manager's side of the driver: at every stop the library asks it
// to stop the driver's service, which unloads the driver.
#pragma once

namespace vqb {

class driver_service {
public:
    virtual ~driver_service() = default;
    // Sends the stop control to the service and waits up to 3 s for it to
    // stop; true when the control was accepted.
    virtual bool stop(const char* service_name) = 0;
};

driver_service& service_manager();
void set_driver_service(driver_service* service);  // nullptr restores the platform's
driver_service& platform_driver_service();

}  // namespace vqb
