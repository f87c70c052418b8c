// Windows: the DLL's load and unload entry point.
#include <windows.h>

#include "control/lifecycle.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            vqb::library_load();
            break;
        case DLL_PROCESS_DETACH:
            // `reserved` is set when the whole process ends rather than the
            // host unloading the library.
            vqb::library_unload(reserved != nullptr ? vqb::unload_kind::process_exit
                                                    : vqb::unload_kind::library_unload);
            break;
        default:
            break;
    }
    return TRUE;
}
