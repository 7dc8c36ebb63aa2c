// Module-wide state of the in-process server.
#pragma once
#include <windows.h>

// The module's own instance handle, stored at process attach (the keyboard hook is installed with it).
extern HINSTANCE moduleInstance;
// Living providers plus outstanding server locks; changed only by interlocked operations.
extern volatile LONG moduleObjectCount;

// Byte-wise GUID equality, used by every interface lookup.
bool IsEqualGuidBytes(REFGUID a, REFGUID b);

// The image that holds this code: moduleInstance inside ZovCP.dll, the executable when the module's code is
// linked into a test program.
HMODULE ThisModule();
