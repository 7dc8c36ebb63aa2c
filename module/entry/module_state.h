// Module-wide state of the in-process server.
#pragma once
#include <windows.h>

// Living providers plus outstanding server locks; changed only by interlocked operations (a provider counts
// from its construction to its destruction, a lock from LockServer(TRUE) to LockServer(FALSE)).
extern volatile LONG moduleObjectCount;

// Byte-wise GUID equality, used by every interface lookup.
bool IsEqualGuidBytes(REFGUID a, REFGUID b);
