// zovcp-setup collect: one zip file with what support needs after a fault (tools/setup/README.md lists its
// parts). Prints the file's path; returns the exit code.
#pragma once
#include <string>

// output: the zip to write (a new file), or empty for the default in %TEMP%.
int Collect(const std::wstring& output);
