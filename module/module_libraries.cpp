#include "module_libraries.h"

#include <new>

HINSTANCE moduleInstance = nullptr;

namespace {

HMODULE LoadFromDirectory(const wchar_t* directory, UINT directoryLength, const wchar_t* name,
                          DWORD flags = LOAD_WITH_ALTERED_SEARCH_PATH) {
    wchar_t path[MAX_PATH];
    UINT nameLength = lstrlenW(name);
    if (directoryLength == 0 || directoryLength + 1 + nameLength >= MAX_PATH) return nullptr;
    lstrcpynW(path, directory, directoryLength + 1);
    path[directoryLength] = L'\\';
    lstrcpynW(path + directoryLength + 1, name, nameLength + 1);
    return LoadLibraryExW(path, nullptr, flags);
}

// This module's folder: its length in the path, 0 when it cannot be told.
DWORD ModuleFolder(wchar_t (&path)[MAX_PATH]) {
    DWORD n = GetModuleFileNameW(ThisModule(), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/') --n;
    return n > 0 ? n - 1 : 0;
}

struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE start;
    void* parameter;
    HMODULE module;
};

DWORD WINAPI ModuleThreadEntry(LPVOID raw) {
    // The copy lets the heap block go before start runs, which may take long.
    ModuleThreadStart launch = *static_cast<ModuleThreadStart*>(raw);
    delete static_cast<ModuleThreadStart*>(raw);
    DWORD result = launch.start(launch.parameter);
    // Nothing of the module may run after this call: it drops the thread's reference and ends the thread.
    FreeLibraryAndExitThread(launch.module, result);
    return result;
}

}  // namespace

HMODULE ThisModule() {
    if (moduleInstance) return moduleInstance;
    HMODULE self = nullptr;
    // Leaves the reference count alone, so callers must not free this handle.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &self);
    return self;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
    wchar_t directory[MAX_PATH];
    UINT n = GetSystemDirectoryW(directory, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return LoadFromDirectory(directory, n, name);
}

HMODULE LoadResourcesBesideModule(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD n = ModuleFolder(path);
    // Mapped as an image for the resource loader (dialogs, strings, clips) but never prepared to run.
    return n ? LoadFromDirectory(path, n, name, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE) : nullptr;
}

HMODULE AcquireModuleReference() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ModuleThreadEntry),
                            &self))
        return nullptr;
    return self;
}

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD* threadId) {
    auto* launch = new (std::nothrow) ModuleThreadStart{start, parameter, nullptr};
    if (!launch) return nullptr;
    // Taken before the thread exists, so the module cannot be unloaded between its creation and
    // its first instruction.
    launch->module = AcquireModuleReference();
    if (!launch->module) {
        delete launch;
        return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, ModuleThreadEntry, launch, 0, threadId);
    if (!thread) {
        // Without a thread ModuleThreadEntry never runs, so the reference and the block are
        // released here.
        FreeLibrary(launch->module);
        delete launch;
    }
    return thread;
}
