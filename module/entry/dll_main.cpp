// Entry routine of ZovCP.dll.
#include "module_libraries.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        // DllMain acts only on process attach, so the per-thread calls would be wasted.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
