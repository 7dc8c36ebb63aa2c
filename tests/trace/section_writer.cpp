// A stranger to the module: a program that only maps the ZovCP.dll beside it, as any process on the machine
// may, and writes into the module's section ".ESC_SHA". Were that section shared, this would be the memory
// of every process running the module, LogonUI's included.
//
//   zovcp-section-writer.exe LEVEL [WINDOW]   the trace level word, and the hook's window word (hex)
//
// Exit codes: 0 written, 1 the module or its section not found, 2 wrong arguments.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

DWORD* SectionWords(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (std::memcmp(section[i].Name, ".ESC_SHA", 8) == 0)
            return reinterpret_cast<DWORD*>(base + section[i].VirtualAddress);
    return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3) return 2;
    wchar_t* end = nullptr;
    DWORD level = std::wcstoul(argv[1], &end, 10);
    if (*end) return 2;
    DWORD window = 0;
    if (argc == 3) {
        window = std::wcstoul(argv[2], &end, 16);
        if (*end) return 2;
    }
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    std::wstring dll(path, n);
    dll.erase(dll.find_last_of(L"\\/") + 1);
    dll += L"ZovCP.dll";
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) return 1;
    DWORD* words = SectionWords(module);
    if (!words) return 1;
    // The section may be read-only to this process; what a stranger can do is what its own protection allows.
    DWORD old;
    VirtualProtect(words, 8, PAGE_READWRITE, &old);
    if (argc == 3) words[0] = window;
    words[1] = level;
    // Left mapped until the process ends, as a stranger would keep it.
    return 0;
}
