// zovcp-setup: registers ZovCP.dll as the credential provider and removes that registration (the module
// has no self-registration), and says what is registered. See tools/setup/README.md.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "dll_image.h"
#include "registration.h"

namespace {

// wmain prints this text unchanged. Its exit-code list repeats the values of ExitCode by hand, so
// a change to one has to be made in the other as well.
const wchar_t kUsage[] =
    L"usage: zovcp-setup install [--dll PATH] [--view 64|32] [--override-package]\n"
    L"       zovcp-setup uninstall [--view 64|32] [--override-package]\n"
    L"       zovcp-setup status [--view 64|32]\n"
    L"       zovcp-setup --help\n"
    L"\n"
    L"  install     registers ZovCP.dll (the one beside zovcp-setup.exe, or --dll PATH) as the credential\n"
    L"              provider: the COM class key and the provider's key below HKEY_LOCAL_MACHINE. The file must\n"
    L"              be a DLL for the registry view's processor that exports DllGetClassObject and\n"
    L"              ProcessDeviceButton; Pamlux.dll belongs beside it.\n"
    L"  uninstall   removes both keys.\n"
    L"  status      says what is registered, the registered file's version and who owns the registration.\n"
    L"\n"
    L"  --view 64|32        the registry view to read and write. Default: the one LogonUI reads (64-bit on\n"
    L"                      64-bit Windows, whichever build of zovcp-setup runs). 32 on 64-bit Windows\n"
    L"                      registers a 32-bit DLL for 32-bit programs only.\n"
    L"  --override-package  change the registration even though the installed ZovCP package owns it (the\n"
    L"                      package's repair or removal changes it back or removes it).\n"
    L"\n"
    L"Run it from an elevated prompt. Exit codes:\n"
    L"  0  done; status: registered, and the registered file is there\n"
    L"  1  status: not registered, only partly, or the registered file is missing or unusable;\n"
    L"     uninstall: it was not registered\n"
    L"  2  wrong arguments\n"
    L"  3  the file is not a ZovCP.dll for this view (missing, not a DLL, other processor, exports missing)\n"
    L"  4  the installed ZovCP package owns the registration (change it with msiexec, or --override-package)\n"
    L"  5  the registry refused the change (not elevated?)\n";

// An unscoped enum over int, so the enumerators can be returned straight from the int functions
// below. EXIT_DONE has to stay 0 and the others nonzero: callers write `if (int code = ...) return
// code;` and take zero as "go on".
enum ExitCode : int {
    EXIT_DONE = 0,
    EXIT_NOT_REGISTERED = 1,
    EXIT_USAGE = 2,
    EXIT_FILE_REFUSED = 3,
    EXIT_PACKAGE_OWNS = 4,
    EXIT_REGISTRY_FAILED = 5,
};

// Narrow strings, as DllImage::Exports is asked with them. Install requires both names, which is
// how it tells ZovCP.dll from some other DLL of the right processor.
const char* const kRequiredExports[] = {"DllGetClassObject", "ProcessDeviceButton"};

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

// "1.2.3.4" from the file's version resource, or empty.
std::wstring FileVersion(const std::wstring& path) {
    DWORD ignored = 0;
    // Zero means the version information cannot be read, for example because the file has no
    // version resource. The callers print "unknown" for the empty result and do not treat it as a
    // failure.
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return L"";
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return L"";
    // VerQueryValueW makes this point into block, so block has to live until the four numbers have
    // been formatted.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // Length and signature are both tested before a version field is read, so a short or foreign
    // block yields an empty string.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
        return L"";
    // Four numbers of at most 65535 and three dots take 23 characters, well within 64. Each DWORD
    // holds two parts: dwFileVersionMS 0x00010002 prints as "1.2".
    wchar_t text[64];
    wsprintfW(text, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    return text;
}

// The command line after ParseOptions. The two Given flags exist because a value alone cannot show
// whether the user typed it, which is needed to refuse repeats and to fill in the default DLL
// path.
struct Options {
    std::wstring command;
    std::wstring dll;
    bool dllGiven = false;
    ViewChoice view = ViewChoice::Default;
    bool viewGiven = false;
    bool overridePackage = false;
};

// Compares exactly and with case. wmain asks this about each argument before any parsing, so these
// spellings cannot serve as an option's value.
bool IsHelp(const wchar_t* argument) {
    return !std::wcscmp(argument, L"--help") || !std::wcscmp(argument, L"-h") || !std::wcscmp(argument, L"/?");
}

// Returns EXIT_DONE when the options are usable, otherwise the exit code after its one-line message.
int ParseOptions(int argc, wchar_t** argv, Options* o) {
    // The command has to be the first argument, because the checks on the options below depend on
    // which command it is.
    if (argc < 2) return Fail(EXIT_USAGE, L"no command given: install, uninstall or status (--help shows the usage)");
    o->command = argv[1];
    if (o->command != L"install" && o->command != L"uninstall" && o->command != L"status")
        return Fail(EXIT_USAGE, L"unknown command '" + o->command + L"': expected install, uninstall or status");
    // Options may come in any order. One that takes a value advances i itself, so the loop does
    // not see that value as an option.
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
            if (o->viewGiven) return Fail(EXIT_USAGE, L"--view given twice");
            // Only the end of the line is tested here. In "--view --dll" the word "--dll" is taken
            // as the value and then refused by name below.
            if (i + 1 >= argc) return Fail(EXIT_USAGE, L"--view needs 64 or 32");
            const std::wstring v = argv[++i];
            if (v == L"64") o->view = ViewChoice::SixtyFour;
            else if (v == L"32") o->view = ViewChoice::ThirtyTwo;
            else return Fail(EXIT_USAGE, L"--view takes 64 or 32, not '" + v + L"'");
            o->viewGiven = true;
        } else if (a == L"--override-package") {
            // status writes nothing, so there is no ownership to override. Giving the option twice
            // is accepted, since it only sets a flag.
            if (o->command == L"status") return Fail(EXIT_USAGE, L"--override-package belongs to install and uninstall");
            o->overridePackage = true;
        } else {
            return Fail(EXIT_USAGE, L"unknown argument '" + a + L"' for " + o->command + L" (--help shows the usage)");
        }
    }
    // Filled in for the other commands too, though Install alone reads it.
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

// Checks the path, the file and the ownership before the first registry write, so each of those
// refusals leaves the existing registration as it was.
int Install(const Options& o, const RegistryView& view) {
    wchar_t full[MAX_PATH];
    // The path is made absolute because the registered DLL is loaded by other processes, whose
    // current directory is not this one.
    DWORD n = GetFullPathNameW(o.dll.c_str(), MAX_PATH, full, nullptr);
    // Zero is a failure. With too small a buffer the call returns the size it would need, which is
    // MAX_PATH or more, and `full` must then not be used.
    if (n == 0 || n >= MAX_PATH) return Fail(EXIT_FILE_REFUSED, o.dll + L": not a usable path");
    const std::wstring path(full, n);
    DllImage image;
    std::wstring problem;
    if (!ReadDllImage(path, &image, &problem)) return Fail(EXIT_FILE_REFUSED, path + L" " + problem);
    if (!image.isDll) return Fail(EXIT_FILE_REFUSED, path + L" is a program, not a DLL");
    // An in-process server runs inside its client, so its processor has to match the programs that
    // read this view; a mismatched DLL could be registered but would not load.
    if (image.machine != view.machine)
        return Fail(EXIT_FILE_REFUSED, path + L" is an " + MachineName(image.machine) + L" DLL; the " +
                                           (view.flag == KEY_WOW64_32KEY ? L"32-bit" : L"64-bit") +
                                           L" registry view takes an " + MachineName(view.machine) + L" DLL" +
                                           (view.readByLogon ? L" (LogonUI loads only those here)" : L""));
    // Gathers the missing names so that one message covers both: "DllGetClassObject and
    // ProcessDeviceButton". The names are plain ASCII, so widening them character by character is
    // exact.
    std::wstring missing;
    for (const char* name : kRequiredExports)
        if (!image.Exports(name)) missing += (missing.empty() ? L"" : L" and ") + std::wstring(name, name + strlen(name));
    if (!missing.empty()) return Fail(EXIT_FILE_REFUSED, path + L" does not export " + missing + L": it is not ZovCP.dll");

    // Comes after the file checks: an unsuitable file gives exit code 3 even where the package
    // owns the registration.
    if (int refused = CheckPackage(view, o, L"change")) return refused;
    // ERROR_SUCCESS is 0, so the body runs on failure only, with the status in r for the message.
    if (LONG r = WriteRegistration(view, path))
        return Fail(EXIT_REGISTRY_FAILED, L"cannot write HKLM\\" + ClassKeyPath() + L": " + ErrorText(r) +
                                              L" (run it from an elevated prompt)");
    // Read for the message only; a DLL without a version stays registered and is shown as
    // "unknown".
    const std::wstring version = FileVersion(path);
    std::wprintf(L"registered %ls (%ls, version %ls) as credential provider %ls\nregistry view: %ls\n", path.c_str(),
                 MachineName(image.machine).c_str(), version.empty() ? L"unknown" : version.c_str(),
                 ClassIdText().c_str(), view.name);
    // Only a warning: both keys are written by now, so the exit code stays 0 and Pamlux.dll can be
    // added afterwards.
    if (GetFileAttributesW((FolderOf(path) + L"Pamlux.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
        std::fwprintf(stderr, L"zovcp-setup: warning: no Pamlux.dll beside %ls: the module cannot open its windows\n",
                      path.c_str());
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

// Only reads and prints. Its exit code sums up what was printed, so scripts can test the
// registration without parsing the text.
int Status(const RegistryView& view) {
    const Registration r = ReadRegistration(view);
    std::wprintf(L"registry view: %ls\n", view.name);
    std::wprintf(L"class %ls: %ls\n", ClassIdText().c_str(), r.hasServer ? r.server.c_str() : L"(not registered)");
    // Stays false unless the file is found, parsed and matched below, so a missing or unreadable
    // file leads to exit code 1.
    bool fileUsable = false;
    if (r.hasServer) {
        std::wprintf(L"  ThreadingModel: %ls\n", r.threadingModel.empty() ? L"(none)" : r.threadingModel.c_str());
        DllImage image;
        std::wstring problem;
        // Existence is tested before parsing, so that a missing file and a damaged one get
        // different lines.
        if (GetFileAttributesW(r.server.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::wprintf(L"  file: MISSING\n");
        } else if (!ReadDllImage(r.server, &image, &problem)) {
            std::wprintf(L"  file: present, but it %ls\n", problem.c_str());
        } else {
            const std::wstring version = FileVersion(r.server);
            // The same type and processor tests that Install makes, applied to the file as it is
            // now; it may have been replaced since it was registered.
            fileUsable = image.isDll && image.machine == view.machine;
            // The DLL test comes first: a program of the wrong processor is reported as a program.
            const wchar_t* why = !image.isDll ? L" (a program, not a DLL: it will not load)"
                                 : !fileUsable ? L" (not the processor of this view: it will not load)"
                                               : L"";
            std::wprintf(L"  file: present, %ls %ls, version %ls%ls\n", MachineName(image.machine).c_str(),
                         image.isDll ? L"DLL" : L"program", version.empty() ? L"unknown" : version.c_str(), why);
        }
    }
    std::wprintf(L"credential provider: %ls\n", r.hasProvider ? L"registered" : L"(not registered)");
    // The owner is named for a partial registration too, since it tells the user which tool has to
    // repair or remove it.
    if (r.hasClassKey || r.hasProvider) {
        const InstalledPackage package = FindInstalledPackage();
        if (view.readByLogon && package.installed)
            std::wprintf(L"owner: the ZovCP %ls package %ls\n", package.version.c_str(), package.productCode.c_str());
        else
            std::wprintf(L"owner: zovcp-setup (no ZovCP package owns this view)\n");
    }
    // All three have to hold. A class key whose file is fine but whose provider key is missing
    // still counts as not registered.
    return r.hasServer && r.hasProvider && fileUsable ? EXIT_DONE : EXIT_NOT_REGISTERED;
}

}  // namespace

// Handles help first, then parses the options, picks the registry view and hands both to one
// command, whose result becomes the exit code.
int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        // Help wins at any position, even when the other arguments are wrong, and it goes to
        // stdout with exit code 0 because it was asked for.
        if (IsHelp(argv[i])) {
            std::fwprintf(stdout, L"%ls", kUsage);
            return EXIT_DONE;
        }
    }
    Options options;
    if (int code = ParseOptions(argc, argv, &options)) return code;
    RegistryView view;
    std::wstring problem;
    // A view that does not exist on this machine counts as a wrong argument, exit code 2, and
    // nothing has been read or written yet.
    if (!ChooseView(options.view, &view, &problem)) return Fail(EXIT_USAGE, problem);
    if (options.command == L"install") return Install(options, view);
    if (options.command == L"uninstall") return Uninstall(options, view);
    // ParseOptions lets three commands through, so what is left here is status.
    return Status(view);
}
