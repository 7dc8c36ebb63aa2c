// zovcp-trace-writer: the program the zovcp-trace tests run under zovcp-trace. It writes known texts to the
// debug output and reports what it was given, so that a test can compare both ends.
//
//   zovcp-trace-writer texts             writes the texts of kTexts below, one OutputDebugString call each
//   zovcp-trace-writer command-line ...  prints its own raw command line, then writes it to the debug output
//   zovcp-trace-writer exit N            ends with exit code N
//   zovcp-trace-writer marker FILE       creates FILE (shows that it was started at all)
//   zovcp-trace-writer wait EVENT        writes "waiting", then waits up to 60 s for the named event
//   zovcp-trace-writer chatter MS        writes "chatter" every 50 ms for MS milliseconds
//   zovcp-trace-writer say TEXT          writes TEXT with OutputDebugStringW (a text beyond ASCII)
// Every verb first prints "pid N" on stdout.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
    std::printf("pid %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    if (argc < 2) return 2;
    const wchar_t* verb = argv[1];
    if (!std::wcscmp(verb, L"texts")) {
        // Mirrors the texts the tests expect, in this order (see tests/tools/trace_test.cpp).
        const char* texts[] = {"first text\n", "no line end", "two\nlines\n", "", "empty line after\n\n",
                               "windows line end\r\n", "7f 17 00 01"};
        for (const char* t : texts) OutputDebugStringA(t);
        return 0;
    }
    if (!std::wcscmp(verb, L"command-line")) {
        std::wprintf(L"%ls\n", GetCommandLineW());
        std::fflush(stdout);
        OutputDebugStringW(GetCommandLineW());
        return 0;
    }
    if (!std::wcscmp(verb, L"exit") && argc >= 3) return _wtoi(argv[2]);
    if (!std::wcscmp(verb, L"say") && argc >= 3) {
        OutputDebugStringW(argv[2]);
        return 0;
    }
    if (!std::wcscmp(verb, L"marker") && argc >= 3) {
        HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 3;
        CloseHandle(file);
        return 0;
    }
    if (!std::wcscmp(verb, L"wait") && argc >= 3) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, argv[2]);
        OutputDebugStringA("waiting");
        DWORD got = WaitForSingleObject(event, 60000);
        CloseHandle(event);
        return got == WAIT_OBJECT_0 ? 0 : 4;
    }
    if (!std::wcscmp(verb, L"chatter") && argc >= 3) {
        const DWORD until = GetTickCount() + static_cast<DWORD>(_wtoi(argv[2]));
        while (static_cast<LONG>(until - GetTickCount()) > 0) {
            OutputDebugStringA("chatter");
            Sleep(50);
        }
        return 0;
    }
    return 2;
}
