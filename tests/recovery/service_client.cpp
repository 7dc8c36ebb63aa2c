// Sends one service command through the module's own SendServiceMessage and exits with its result (1 sent,
// 0 not). The identification test runs it as a child process under Wine's file trace.
//
//   zovcp-service-client.exe CODE
#include <windows.h>

#include <cwchar>

#include "recovery/recovery.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    return SendServiceMessage(static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)));
}
