// The module-wide libraries and their count of users.
#include "recovery/shared_objects.h"

#include "module_libraries.h"
#include "recovery/recovery.h"
#include "trace/trace_writer.h"

HMODULE resourceLibrary = nullptr;

namespace {

// Guards the module-wide libraries and their count of users. A plain zero-initialised lock: usable from the
// first instruction of the module.
SRWLOCK sharedObjectsLock = SRWLOCK_INIT;
LONG sharedObjectUsers = 0;
// The reference this module holds on the resource library (resourceLibrary is what the code uses).
HMODULE loadedResourceLibrary = nullptr;
// "bthprops.cpl", loaded on first need by ControlPanelLibrary.
HMODULE controlPanelLibrary = nullptr;

struct SharedObjectsLock {
    SharedObjectsLock() { AcquireSRWLockExclusive(&sharedObjectsLock); }
    ~SharedObjectsLock() { ReleaseSRWLockExclusive(&sharedObjectsLock); }
};

}  // namespace

void UseSharedObjects() {
    SharedObjectsLock lock;
    KeepTraceWriter(true);
    if (sharedObjectUsers++ > 0) return;
    // The resource library ships beside this module; a bare name would also search PATH, and the module
    // runs inside LogonUI as SYSTEM. Only its resources are needed: loaded as code, a library planted
    // beside a module registered from another folder would run inside LogonUI.
    loadedResourceLibrary = LoadResourcesBesideModule(L"Pamlux.dll");
    resourceLibrary = loadedResourceLibrary;
    FillUiStrings(resourceLibrary);
}

void ReleaseSharedObjects() {
    SharedObjectsLock lock;
    KeepTraceWriter(false);
    if (--sharedObjectUsers > 0) return;
    // No prompt can come any more: the icon kept for later ones goes too.
    ForgetPromptIcon();
    if (loadedResourceLibrary) FreeLibrary(loadedResourceLibrary);
    loadedResourceLibrary = nullptr;
    resourceLibrary = nullptr;
    if (controlPanelLibrary) FreeLibrary(controlPanelLibrary);
    controlPanelLibrary = nullptr;
}

HMODULE ControlPanelLibrary() {
    SharedObjectsLock lock;
    // From the system directory only. Kept until the last button processor is destroyed.
    if (!controlPanelLibrary && sharedObjectUsers > 0) controlPanelLibrary = LoadSystemLibrary(L"bthprops.cpl");
    return controlPanelLibrary;
}
