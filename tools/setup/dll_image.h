// What zovcp-setup needs to know about a file before it registers it: whether it is a DLL, for which
// processor, and which names it exports. Read from the file's bytes (never loaded: an administrator runs
// the tool, and loading would run the file's own code).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct DllImage {
    WORD machine = 0;          // IMAGE_FILE_MACHINE_* of the PE header
    bool isDll = false;        // IMAGE_FILE_DLL in the header's characteristics
    std::vector<std::string> exportNames;

    bool Exports(const char* name) const;
};

// Reads the PE headers and the export names of the file at path. On failure returns false with *problem
// saying what the file is instead (one phrase, e.g. "is not a Windows program file").
bool ReadDllImage(const std::wstring& path, DllImage* image, std::wstring* problem);

// "x64", "x86", "ARM64", or "machine 0x...." for the others.
std::wstring MachineName(WORD machine);
