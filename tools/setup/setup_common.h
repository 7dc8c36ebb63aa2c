// What zovcp-setup's commands share: the exit codes, the one-line failure, the registry's words for an error,
// the status report (status prints it, collect keeps it) and the check of a file before it is registered.
#pragma once
#include <windows.h>

#include <string>

#include "registration.h"

enum ExitCode : int {
    EXIT_DONE = 0,
    EXIT_NOT_REGISTERED = 1,
    EXIT_USAGE = 2,
    EXIT_FILE_REFUSED = 3,
    EXIT_PACKAGE_OWNS = 4,
    EXIT_REGISTRY_FAILED = 5,
    EXIT_BUNDLE_FAILED = 6,
};

// Prints "zovcp-setup: MESSAGE" on the standard error and returns code.
int Fail(int code, const std::wstring& message);
// The system's text for an error, with its number: "Access denied (5)".
std::wstring ErrorText(LONG status);

// What `status` says about one registry view, and the exit code it ends with.
struct StatusReport {
    std::wstring text;
    int code = EXIT_NOT_REGISTERED;
};
StatusReport ReportStatus(const RegistryView& view);

// "1.0.0.0 (build 1a2b3c4d5e6f)", "1.0.0.0 (no build id)", or "unknown" for a file without a version resource.
std::wstring VersionWithBuild(const std::wstring& path);
