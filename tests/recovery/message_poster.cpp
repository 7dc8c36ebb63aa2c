// A stranger to the module: posts one message to a window, as any program on the same desktop may (under
// Wine always; on Windows within what UIPI lets a sender of its integrity level do).
//
//   zovcp-message-poster.exe WINDOW MESSAGE [WPARAM [LPARAM]]   WINDOW in hex, the rest in decimal
//
// Exit codes: 0 posted, 1 PostMessage failed, 2 wrong arguments.
#include <windows.h>

#include <cwchar>

namespace {

bool Number(const wchar_t* text, int base, unsigned long long* value) {
    wchar_t* end = nullptr;
    *value = std::wcstoull(text, &end, base);
    return *text && !*end;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc > 5) return 2;
    unsigned long long window = 0, message = 0, wParam = 0, lParam = 0;
    if (!Number(argv[1], 16, &window) || !Number(argv[2], 10, &message)) return 2;
    if (argc > 3 && !Number(argv[3], 10, &wParam)) return 2;
    if (argc > 4 && !Number(argv[4], 10, &lParam)) return 2;
    HWND target = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(window));
    return PostMessageW(target, static_cast<UINT>(message), static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))
               ? 0
               : 1;
}
