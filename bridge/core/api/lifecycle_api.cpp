// Exported start, stop and start-error calls.
#include "control/lifecycle.h"
#include "vq_bridge_core.h"

using namespace vqb;

extern "C" {

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Start(void) { return start_library(); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Stop(void) { return stop_library(); }

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_GetLastStartError(void) { return last_start_error(); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_IsLastStartErrorFatal(void) { return last_start_error_fatal(); }

}  // extern "C"
