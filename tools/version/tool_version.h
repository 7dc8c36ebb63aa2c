// What a binary's version resource says (cmake/version.rc.in): for every tool's --version, and for what
// zovcp-setup reports of the files it registers and collects.
#pragma once
#include <windows.h>

#include <string>

struct BinaryVersion {
    bool present = false;   // the file has a version resource with its fixed part
    std::wstring number;    // the fixed file version, "1.2.3.0"
    std::wstring text;      // the FileVersion string, "1.2.3" (empty when the resource has none)
    std::wstring buildId;   // the BuildId string: a commit, "<commit>-modified" or "local"; empty when absent
    std::wstring copyright; // the LegalCopyright string
};

// Reads the resource from the file, without loading it as code.
BinaryVersion ReadBinaryVersion(const std::wstring& path);

// The --version line of this program: "<tool> <version> (<build id>)", from its own version resource.
std::wstring ToolVersionLine(const wchar_t* tool);

// True for the argument that asks for it.
inline bool IsVersionRequest(const wchar_t* argument) { return argument && !lstrcmpW(argument, L"--version"); }
