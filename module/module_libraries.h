// Module-wide loading rules and the module's own threads. The module runs inside LogonUI as SYSTEM and may be
// unloaded by its host at any time, so libraries come by full path only and every thread it starts keeps the
// image mapped until that thread has left.
#pragma once
#include <windows.h>

// The module's own instance handle, stored at process attach (the keyboard hook is installed with it); null
// when the module's code is linked into a program rather than loaded as ZovCP.dll.
extern HINSTANCE moduleInstance;
// The image that holds this code: moduleInstance inside ZovCP.dll, the executable when the module's code is
// linked into a test program.
HMODULE ThisModule();

// Loads a library from the system directory only, never from the search path: a bare name would also search
// writable PATH directories.
HMODULE LoadSystemLibrary(const wchar_t* name);
// Maps a resource library that ships beside this module, by full path, as resources only: its code never
// runs (no entry point, no imports), so a library planted there can show texts but cannot act.
HMODULE LoadResourcesBesideModule(const wchar_t* name);

// Takes one reference on the image that holds this code. Returns null when none could be taken.
HMODULE AcquireModuleReference();

// CreateThread for the module's own threads: the new thread holds a reference on the module while it runs
// and drops it as its very last step (FreeLibraryAndExitThread), so a host that frees the module while the
// thread is still busy cannot unmap the code under it. Returns null (and takes no reference) on failure.
HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD* threadId);
