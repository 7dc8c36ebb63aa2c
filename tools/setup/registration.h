// The credential provider's registration as zovcp-setup and the Windows Installer package write it: the COM
// class key (InprocServer32 = the DLL by full path, ThreadingModel Apartment) and the provider's key under
// the logon user interface's list, both below HKEY_LOCAL_MACHINE in one registry view.
#pragma once
#include <windows.h>

#include <string>

// The registry view a command reads and writes, and the DLL architecture that view's COM clients load.
struct RegistryView {
    REGSAM flag = 0;            // KEY_WOW64_64KEY, KEY_WOW64_32KEY, or 0 on 32-bit Windows (one view only)
    WORD machine = 0;           // IMAGE_FILE_MACHINE_* of the DLL that belongs there
    bool readByLogon = false;   // the view LogonUI reads, and the one the package registers in
    const wchar_t* name = L"";  // for the user, e.g. "64-bit (read by LogonUI)"
};

enum class ViewChoice { Default, SixtyFour, ThirtyTwo };

// The view for this machine: by default the one LogonUI reads (on 64-bit Windows the 64-bit view, whatever
// the tool's own bitness). Returns false with *problem when the choice does not exist on this machine.
bool ChooseView(ViewChoice choice, RegistryView* view, std::wstring* problem);

struct Registration {
    bool hasClassKey = false;   // the class key, with or without its server
    bool hasServer = false;     // InprocServer32's path
    bool hasProvider = false;
    std::wstring server, threadingModel;
};

// Reads what is registered in the view (missing parts stay empty/false).
Registration ReadRegistration(const RegistryView& view);
// Writes both keys for the DLL at dllPath (full path). Returns a registry status code.
LONG WriteRegistration(const RegistryView& view, const std::wstring& dllPath);
// Removes both keys with everything below them. Returns a registry status code; a missing key is no error.
LONG DeleteRegistration(const RegistryView& view);

// The installed ZovCP package, found by its fixed upgrade code through the Windows Installer's records.
struct InstalledPackage {
    bool installed = false;
    std::wstring productCode, version;
    std::wstring installLocation;   // the package's folder, as its Uninstall entry gives it (may be empty)
    // The ZovCP.dll the package installed and registers, from the Windows Installer's component record
    // (empty when the record gives no installed file).
    std::wstring modulePath;
};
InstalledPackage FindInstalledPackage();

// True when both name the same file (full paths, letter case aside).
bool SamePath(const std::wstring& a, const std::wstring& b);

// The registry paths, for messages.
std::wstring ClassKeyPath();
std::wstring ProviderKeyPath();
std::wstring ClassIdText();
