#include "entry/module_state.h"

#include <cstring>

HINSTANCE moduleInstance = nullptr;
volatile LONG moduleObjectCount = 0;

bool IsEqualGuidBytes(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

HMODULE ThisModule() {
    if (moduleInstance) return moduleInstance;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &self);
    return self;
}
