// Windows: the service manager's stop and status calls.
#include <windows.h>

#include "base/no_destructor.h"
#include "divert/driver_service.h"

namespace vqb {

namespace {

class service_control_manager final : public driver_service {
public:
    bool stop(const char* service_name) override {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) return false;
        bool requested = false;
        SC_HANDLE service = OpenServiceA(manager, service_name, SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (service != nullptr) {
            SERVICE_STATUS status{};
            if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
                requested = true;
                for (int i = 0; i < 30; ++i) {
                    if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
                    Sleep(100);
                }
            }
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        return requested;
    }
};

}  // namespace

driver_service& platform_driver_service() {
    static no_destructor<service_control_manager> instance;
    return *instance;
}

}  // namespace vqb
