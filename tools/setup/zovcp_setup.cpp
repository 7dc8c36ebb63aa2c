// zovcp-setup: registers ZovCP.dll as the credential provider and removes that registration (the module
// has no self-registration), says what is registered and whose it is, writes the installed package's
// registration back, and gathers a support bundle. See tools/setup/README.md.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "collect.h"
#include "dll_image.h"
#include "file_safety.h"
#include "registration.h"
#include "setup_common.h"
#include "tool_version.h"

namespace {

const wchar_t kUsage[] =
    L"usage: zovcp-setup install [--dll PATH] [--view 64|32] [--override-package] [--allow-unsafe-folder]\n"
    L"       zovcp-setup uninstall [--view 64|32] [--override-package]\n"
    L"       zovcp-setup status [--view 64|32]\n"
    L"       zovcp-setup restore-package [--allow-unsafe-folder]\n"
    L"       zovcp-setup collect [--output FILE]\n"
    L"       zovcp-setup --help | --version\n"
    L"\n"
    L"  install          registers ZovCP.dll (the one beside zovcp-setup.exe, or --dll PATH) as the credential\n"
    L"                   provider: the COM class key and the provider's key below HKEY_LOCAL_MACHINE. The file\n"
    L"                   must be a DLL for the registry view's processor that exports DllGetClassObject and\n"
    L"                   ProcessDeviceButton, and only administrators may change it and its folder; Pamlux.dll\n"
    L"                   belongs beside it.\n"
    L"  uninstall        removes both keys.\n"
    L"  status           says what is registered, the registered file's version and build, and whose the\n"
    L"                   registration is: the installed ZovCP package's, or changed by hand.\n"
    L"  restore-package  writes the installed package's registration back, after a change by hand.\n"
    L"  collect          gathers what support needs into one zip file and prints its path: the versions of\n"
    L"                   the tool and of every installed binary, the registration and its owner, the package,\n"
    L"                   the configuration, the trace files, the HID devices the module would see and the\n"
    L"                   Windows version.\n"
    L"\n"
    L"  --view 64|32           the registry view to read and write. Default: the one LogonUI reads (64-bit on\n"
    L"                         64-bit Windows, whichever build of zovcp-setup runs). 32 on 64-bit Windows\n"
    L"                         registers a 32-bit DLL for 32-bit programs only.\n"
    L"  --override-package     change the registration even though the installed ZovCP package owns it\n"
    L"                         (restore-package, or the package's removal, undoes it).\n"
    L"  --allow-unsafe-folder  register a DLL that users other than administrators may change, or whose folder\n"
    L"                         they may change: LogonUI would load what they put there (a test machine only).\n"
    L"  --output FILE          collect: the zip file to write, a new one (an existing file is never replaced).\n"
    L"                         Default: %TEMP%\\zovcp-support-<computer>-<date>-<time>.zip.\n"
    L"\n"
    L"Run it from an elevated prompt. Exit codes:\n"
    L"  0  done; status: registered, and the registered file is there\n"
    L"  1  status: not registered, only partly, or the registered file is missing or unusable;\n"
    L"     uninstall: it was not registered; restore-package: no ZovCP package is installed\n"
    L"  2  wrong arguments\n"
    L"  3  the file is not a ZovCP.dll for this view (missing, not a DLL, other processor, exports missing), or\n"
    L"     users other than administrators may change it or its folder\n"
    L"  4  the installed ZovCP package owns the registration (restore-package, or --override-package)\n"
    L"  5  the registry refused the change (not elevated?)\n"
    L"  6  collect: the bundle could not be written\n";

const char* const kRequiredExports[] = {"DllGetClassObject", "ProcessDeviceButton"};
const wchar_t* const kCommands[] = {L"install", L"uninstall", L"status", L"restore-package", L"collect"};

// Starts from the path of the running program, not from the current directory, so install finds
// the DLL beside the tool wherever the prompt stands.
std::wstring DefaultDllPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A name that does not fit comes back as n == MAX_PATH; it is dropped here instead of being
    // used cut off.
    std::wstring p(path, n < MAX_PATH ? n : 0);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"ZovCP.dll";
}

// Keeps the last separator, so a file name can be appended directly: "C:\x\ZovCP.dll" gives
// "C:\x\". Without a separator find_last_of returns npos, npos + 1 wraps to 0, and the result is
// empty.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

struct Options {
    std::wstring command;
    std::wstring dll;
    bool dllGiven = false;
    ViewChoice view = ViewChoice::Default;
    bool viewGiven = false;
    bool overridePackage = false;
    bool allowUnsafeFolder = false;
    std::wstring output;
    bool outputGiven = false;
};

// Compares exactly and with case. wmain asks this about each argument before any parsing, so these
// spellings cannot serve as an option's value.
bool IsHelp(const wchar_t* argument) {
    return !std::wcscmp(argument, L"--help") || !std::wcscmp(argument, L"-h") || !std::wcscmp(argument, L"/?");
}

bool Is(const Options& o, std::initializer_list<const wchar_t*> commands) {
    for (const wchar_t* c : commands)
        if (o.command == c) return true;
    return false;
}

// Returns EXIT_DONE when the options are usable, otherwise the exit code after its one-line message.
int ParseOptions(int argc, wchar_t** argv, Options* o) {
    if (argc < 2)
        return Fail(EXIT_USAGE, L"no command given: install, uninstall, status, restore-package or collect "
                                L"(--help shows the usage)");
    o->command = argv[1];
    bool known = false;
    for (const wchar_t* c : kCommands) known = known || o->command == c;
    if (!known)
        return Fail(EXIT_USAGE, L"unknown command '" + o->command +
                                    L"': expected install, uninstall, status, restore-package or collect");
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--dll") {
            if (o->command != L"install") return Fail(EXIT_USAGE, L"--dll belongs to install only");
            if (o->dllGiven) return Fail(EXIT_USAGE, L"--dll given twice");
            // A following option is not a path: "install --dll --view 32" lacks the path.
            if (i + 1 >= argc || !argv[i + 1][0] || !std::wcsncmp(argv[i + 1], L"--", 2))
                return Fail(EXIT_USAGE, L"--dll needs the path of ZovCP.dll");
            o->dll = argv[++i];
            o->dllGiven = true;
        } else if (a == L"--view") {
            if (!Is(*o, {L"install", L"uninstall", L"status"}))
                return Fail(EXIT_USAGE, L"--view belongs to install, uninstall and status (" + o->command +
                                            L" uses the package's view, the one LogonUI reads)");
            if (o->viewGiven) return Fail(EXIT_USAGE, L"--view given twice");
            if (i + 1 >= argc) return Fail(EXIT_USAGE, L"--view needs 64 or 32");
            const std::wstring v = argv[++i];
            if (v == L"64") o->view = ViewChoice::SixtyFour;
            else if (v == L"32") o->view = ViewChoice::ThirtyTwo;
            else return Fail(EXIT_USAGE, L"--view takes 64 or 32, not '" + v + L"'");
            o->viewGiven = true;
        } else if (a == L"--override-package") {
            if (!Is(*o, {L"install", L"uninstall"}))
                return Fail(EXIT_USAGE, L"--override-package belongs to install and uninstall");
            o->overridePackage = true;
        } else if (a == L"--allow-unsafe-folder") {
            if (!Is(*o, {L"install", L"restore-package"}))
                return Fail(EXIT_USAGE, L"--allow-unsafe-folder belongs to install and restore-package");
            o->allowUnsafeFolder = true;
        } else if (a == L"--output") {
            if (o->command != L"collect") return Fail(EXIT_USAGE, L"--output belongs to collect only");
            if (o->outputGiven) return Fail(EXIT_USAGE, L"--output given twice");
            if (i + 1 >= argc || !argv[i + 1][0] || !std::wcsncmp(argv[i + 1], L"--", 2))
                return Fail(EXIT_USAGE, L"--output needs the path of the zip file to write");
            o->output = argv[++i];
            o->outputGiven = true;
        } else {
            return Fail(EXIT_USAGE, L"unknown argument '" + a + L"' for " + o->command + L" (--help shows the usage)");
        }
    }
    if (!o->dllGiven) o->dll = DefaultDllPath();
    return EXIT_DONE;
}

// The refusal when the installed package owns the registration in this view, or EXIT_DONE.
int CheckPackage(const RegistryView& view, const Options& o, const wchar_t* change) {
    if (!view.readByLogon) return EXIT_DONE;   // the package registers in LogonUI's view only
    // Asked only for the view the package registers in, so a 32-bit registration on 64-bit Windows
    // is never refused on its account.
    const InstalledPackage package = FindInstalledPackage();
    if (!package.installed || o.overridePackage) return EXIT_DONE;
    // `change` is the verb of the sentence, "change" from Install and "remove" from Uninstall, as
    // in "remove it with msiexec".
    return Fail(EXIT_PACKAGE_OWNS, L"the registration belongs to the installed ZovCP " + package.version +
                                       L" package " + package.productCode + L": " + change +
                                       L" it with msiexec, or add --override-package");
}

// The refusal of a file that is not ZovCP.dll for the view, or EXIT_DONE; *machine is the file's processor.
int CheckModuleFile(const std::wstring& path, const RegistryView& view, WORD* machine) {
    DllImage image;
    std::wstring problem;
    if (!ReadDllImage(path, &image, &problem)) return Fail(EXIT_FILE_REFUSED, path + L" " + problem);
    if (!image.isDll) return Fail(EXIT_FILE_REFUSED, path + L" is a program, not a DLL");
    if (image.machine != view.machine)
        return Fail(EXIT_FILE_REFUSED, path + L" is an " + MachineName(image.machine) + L" DLL; the " +
                                           (view.flag == KEY_WOW64_32KEY ? L"32-bit" : L"64-bit") +
                                           L" registry view takes an " + MachineName(view.machine) + L" DLL" +
                                           (view.readByLogon ? L" (LogonUI loads only those here)" : L""));
    std::wstring missing;
    for (const char* name : kRequiredExports)
        if (!image.Exports(name)) missing += (missing.empty() ? L"" : L" and ") + std::wstring(name, name + strlen(name));
    if (!missing.empty()) return Fail(EXIT_FILE_REFUSED, path + L" does not export " + missing + L": it is not ZovCP.dll");
    *machine = image.machine;
    return EXIT_DONE;
}

// Who else may change the file or its folder. Refused (exit 3, one line) unless allowed, then a warning.
int CheckWhoMayChange(const std::wstring& path, bool allowed) {
    std::wstring folder = FolderOf(path);
    if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    std::wstring findings;
    for (bool isFolder : {false, true}) {
        std::vector<ForeignWriter> writers;
        std::wstring problem;
        const std::wstring& object = isFolder ? folder : path;
        const std::wstring what = isFolder ? L"its folder " + folder : L"the file";
        if (!FindForeignWriters(object, isFolder, &writers, &problem)) {
            findings += std::wstring(findings.empty() ? L"" : L"; ") + L"who may change " + what + L" is unknown: " + problem;
            continue;
        }
        if (writers.empty()) continue;
        std::wstring who;
        for (const ForeignWriter& w : writers) who += std::wstring(who.empty() ? L"" : L", ") + w.account + L" (" + w.how + L")";
        findings += std::wstring(findings.empty() ? L"" : L"; ") + what + L" may be changed by " + who;
    }
    if (findings.empty()) return EXIT_DONE;
    if (!allowed)
        return Fail(EXIT_FILE_REFUSED, path + L": " + findings +
                                           L": LogonUI would load what they put there; use a folder only "
                                           L"administrators may change, such as %ProgramFiles%\\ZovCP, or add "
                                           L"--allow-unsafe-folder");
    std::fwprintf(stderr, L"zovcp-setup: warning: %ls: %ls (registered anyway: --allow-unsafe-folder)\n",
                  path.c_str(), findings.c_str());
    return EXIT_DONE;
}

// Every check of a file before it is registered: what install and restore-package share.
int CheckCandidate(const std::wstring& path, const RegistryView& view, bool allowUnsafeFolder, WORD* machine) {
    if (int refused = CheckModuleFile(path, view, machine)) return refused;
    return CheckWhoMayChange(path, allowUnsafeFolder);
}

int WriteBothKeys(const RegistryView& view, const std::wstring& path) {
    if (LONG r = WriteRegistration(view, path))
        return Fail(EXIT_REGISTRY_FAILED, L"cannot write HKLM\\" + ClassKeyPath() + L": " + ErrorText(r) +
                                              L" (run it from an elevated prompt)");
    return EXIT_DONE;
}

void WarnWithoutPamlux(const std::wstring& path) {
    if (GetFileAttributesW((FolderOf(path) + L"Pamlux.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
        std::fwprintf(stderr, L"zovcp-setup: warning: no Pamlux.dll beside %ls: the module cannot open its windows\n",
                      path.c_str());
}

int Install(const Options& o, const RegistryView& view) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(o.dll.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return Fail(EXIT_FILE_REFUSED, o.dll + L": not a usable path");
    const std::wstring path(full, n);
    WORD machine = 0;
    if (int refused = CheckCandidate(path, view, o.allowUnsafeFolder, &machine)) return refused;
    if (int refused = CheckPackage(view, o, L"change")) return refused;
    if (int refused = WriteBothKeys(view, path)) return refused;
    const BinaryVersion version = ReadBinaryVersion(path);
    std::wprintf(L"registered %ls (%ls, version %ls) as credential provider %ls\nregistry view: %ls\n", path.c_str(),
                 MachineName(machine).c_str(), version.present ? version.number.c_str() : L"unknown",
                 ClassIdText().c_str(), view.name);
    WarnWithoutPamlux(path);
    return EXIT_DONE;
}

// Reads the view first, so "nothing to remove" is told apart from a successful removal by exit
// code 1.
int Uninstall(const Options& o, const RegistryView& view) {
    const Registration before = ReadRegistration(view);
    // Either key alone is enough to go on, so a half-written registration gets cleaned up.
    // hasClassKey is used and not hasServer because a class key without its server has to go too.
    if (!before.hasClassKey && !before.hasProvider) {
        std::wprintf(L"credential provider %ls was not registered\nregistry view: %ls\n", ClassIdText().c_str(),
                     view.name);
        return EXIT_NOT_REGISTERED;
    }
    if (int refused = CheckPackage(view, o, L"remove")) return refused;
    // DeleteRegistration accepts a missing key, so removing a partial registration still ends in
    // success.
    if (LONG r = DeleteRegistration(view))
        return Fail(EXIT_REGISTRY_FAILED, L"cannot remove the registration: " + ErrorText(r) +
                                              L" (run it from an elevated prompt)");
    std::wprintf(L"unregistered credential provider %ls\nregistry view: %ls\n", ClassIdText().c_str(), view.name);
    return EXIT_DONE;
}

// The package's registration, written back as the package wrote it: its own ZovCP.dll in LogonUI's view.
int RestorePackage(const Options& o, const RegistryView& view) {
    const InstalledPackage package = FindInstalledPackage();
    if (!package.installed) {
        std::wprintf(L"no ZovCP package is installed: there is no package registration to restore\n"
                     L"registry view: %ls\n",
                     view.name);
        return EXIT_NOT_REGISTERED;
    }
    if (package.modulePath.empty())
        return Fail(EXIT_FILE_REFUSED, L"the installed ZovCP " + package.version + L" package " + package.productCode +
                                           L" names no installed ZovCP.dll: repair or reinstall the package");
    WORD machine = 0;
    if (int refused = CheckCandidate(package.modulePath, view, o.allowUnsafeFolder, &machine)) return refused;
    if (int refused = WriteBothKeys(view, package.modulePath)) return refused;
    std::wprintf(L"restored the registration of the ZovCP %ls package %ls: %ls\nregistry view: %ls\n",
                 package.version.c_str(), package.productCode.c_str(), package.modulePath.c_str(), view.name);
    WarnWithoutPamlux(package.modulePath);
    return EXIT_DONE;
}

}  // namespace

// Hands back the code it was given, so a caller can explain and leave in one return statement. The
// message goes to stderr, which keeps stdout for results.
int Fail(int code, const std::wstring& message) {
    std::fwprintf(stderr, L"zovcp-setup: %ls\n", message.c_str());
    return code;
}

// Turns a registry status into text with its number, such as "Access is denied (5)" on an English
// system. FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed for placeholders
// that a system message may contain.
std::wstring ErrorText(LONG status) {
    wchar_t text[256] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(status), 0, text, 256, nullptr);
    // System messages usually end in a full stop and a line break, which would split the line
    // before the number. The n > 0 test comes first so that text[n - 1] is not read when nothing
    // is left.
    while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ' || text[n - 1] == L'.'))
        text[--n] = 0;
    // With no system text for the status n is 0, and the result reads "error (1234)", so the
    // number is still reported.
    return std::wstring(n ? text : L"error") + L" (" + std::to_wstring(status) + L")";
}

std::wstring VersionWithBuild(const std::wstring& path) {
    const BinaryVersion v = ReadBinaryVersion(path);
    if (!v.present) return L"unknown";
    return v.number + L" (" + (v.buildId.empty() ? L"no build id" : L"build " + v.buildId) + L")";
}

StatusReport ReportStatus(const RegistryView& view) {
    StatusReport report;
    std::wstring& out = report.text;
    const Registration r = ReadRegistration(view);
    out += L"registry view: " + std::wstring(view.name) + L"\n";
    out += L"class " + ClassIdText() + L": " + (r.hasServer ? r.server : L"(not registered)") + L"\n";
    bool fileUsable = false;
    if (r.hasServer) {
        out += L"  ThreadingModel: " + (r.threadingModel.empty() ? std::wstring(L"(none)") : r.threadingModel) + L"\n";
        DllImage image;
        std::wstring problem;
        if (GetFileAttributesW(r.server.c_str()) == INVALID_FILE_ATTRIBUTES) {
            out += L"  file: MISSING\n";
        } else if (!ReadDllImage(r.server, &image, &problem)) {
            out += L"  file: present, but it " + problem + L"\n";
        } else {
            fileUsable = image.isDll && image.machine == view.machine;
            const wchar_t* why = !image.isDll ? L" (a program, not a DLL: it will not load)"
                                 : !fileUsable ? L" (not the processor of this view: it will not load)"
                                               : L"";
            out += L"  file: present, " + MachineName(image.machine) + (image.isDll ? L" DLL" : L" program") +
                   L", version " + VersionWithBuild(r.server) + why + L"\n";
        }
    }
    out += std::wstring(L"credential provider: ") + (r.hasProvider ? L"registered" : L"(not registered)") + L"\n";
    const InstalledPackage package = view.readByLogon ? FindInstalledPackage() : InstalledPackage();
    const std::wstring installed = package.modulePath.empty() ? L"no ZovCP.dll" : package.modulePath;
    // The package owns the registration only while it names the package's own file.
    if (package.installed && r.hasServer && !package.modulePath.empty() && SamePath(r.server, package.modulePath)) {
        out += L"owner: the ZovCP " + package.version + L" package " + package.productCode + L"\n";
    } else if (package.installed && (r.hasClassKey || r.hasProvider)) {
        out += L"owner: overridden by hand (the package installed " + installed + L")\n";
        out += L"  zovcp-setup restore-package writes the package's registration back\n";
    } else if (package.installed) {
        out += L"owner: removed by hand (the package installed " + installed + L")\n";
        out += L"  zovcp-setup restore-package writes the package's registration back\n";
    } else if (r.hasClassKey || r.hasProvider) {
        out += L"owner: zovcp-setup (no ZovCP package owns this view)\n";
    }
    report.code = r.hasServer && r.hasProvider && fileUsable ? EXIT_DONE : EXIT_NOT_REGISTERED;
    return report;
}

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fwprintf(stdout, L"%ls", kUsage);
            return EXIT_DONE;
        }
        if (IsVersionRequest(argv[i])) {
            std::fwprintf(stdout, L"%ls\n", ToolVersionLine(L"zovcp-setup").c_str());
            return EXIT_DONE;
        }
    }
    Options options;
    if (int code = ParseOptions(argc, argv, &options)) return code;
    if (options.command == L"collect") return Collect(options.output);
    RegistryView view;
    std::wstring problem;
    if (!ChooseView(options.view, &view, &problem)) return Fail(EXIT_USAGE, problem);
    if (options.command == L"install") return Install(options, view);
    if (options.command == L"uninstall") return Uninstall(options, view);
    if (options.command == L"restore-package") return RestorePackage(options, view);
    const StatusReport report = ReportStatus(view);
    std::fwprintf(stdout, L"%ls", report.text.c_str());
    return report.code;
}
