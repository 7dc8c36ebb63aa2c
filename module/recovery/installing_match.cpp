// The installing view's matching: each connected device counts as installed once Windows reports a keyboard
// or mouse whose Bluetooth HID node carries its address, or, for a device whose address stayed unknown, once
// the first Bluetooth HID device of its kind arrives. When every connected device is installed the view
// ends and the window goes back to watching the dongle. The devices that were there before the view opened
// are looked for on a thread of its own: that look walks the class sets, which on a machine that has seen
// many devices takes longer than a window may stop answering.
#include <cstring>
#include <new>

#include "dongle/device_match.h"
#include "module_libraries.h"
#include "recovery/device_kinds.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

// One check of the devices present, shared by the window thread and the check's own thread: each holds one
// reference and the second to let go frees it. The window only ever reads the answer after the check's
// thread posted it, and only from the check it is waiting for.
struct PresentCheck {
    volatile LONG references;
    // Posted with the answer: a check freed and another made at the same address cannot pass for it.
    LONG serial;
    HWND window;
    BYTE addresses[2][6];   // by WAIT_MOUSE and WAIT_KEYBOARD; all zero: not looked for
    DWORD found[2];
};

namespace {

volatile LONG lastPresentCheck = 0;

DWORD WINAPI PresentCheckThread(LPVOID parameter) {
    auto* check = static_cast<PresentCheck*>(parameter);
    const DWORD kinds[2] = {MATCH_KIND_MOUSE, MATCH_KIND_KEYBOARD};
    for (int i = 0; i < 2; ++i) check->found[i] = IsDeviceInstalled(kinds[i], check->addresses[i]) ? 1 : 0;
    // A window that is gone takes no message; the check is freed all the same.
    PostMessageW(check->window, WM_PRESENT_CHECKED, static_cast<WPARAM>(check->serial), reinterpret_cast<LPARAM>(check));
    ReleasePresentCheck(check);
    return 0;
}

bool IsZeroAddress(const BYTE (&address)[6]) {
    static const BYTE zero[6] = {};
    return std::memcmp(address, zero, sizeof(zero)) == 0;
}

void MarkInstalled(ButtonProcessor* processor, const DeviceKind& kind) {
    const BYTE* a = processor->*kind.address;
    const DeviceKind& other = OtherKind(kind);
    TraceMessage(kind.matchLine, a[0], a[1], a[2], a[3], a[4], a[5], static_cast<int>(processor->*other.connected),
                 static_cast<int>(processor->*other.installed));
    processor->*kind.installed = 1;
}

bool Done(const ButtonProcessor* processor, const DeviceKind& kind) {
    return !(processor->*kind.connected) || processor->*kind.installed;
}

// The installing view ends once every connected device is installed.
void EndViewWhenAllInstalled(HWND window, ButtonProcessor* processor) {
    if (Done(processor, kMouseKind) && Done(processor, kKeyboardKind)) BackToWatching(window, processor);
}

// A device of unknown address counts as installed with the Bluetooth HID device that arrived for it.
void CountArrivalAsInstalled(HWND window, ButtonProcessor* processor, const DeviceKind& kind, const BYTE address[6]) {
    BYTE* own = processor->*kind.address;
    std::memcpy(own, address, 6);
    TraceMessage(L"ZovCP: %s address unknown, the arrived Bluetooth %s %02x:%02x:%02x:%02x:%02x:%02x counts for it",
                 kind.unknownTag, kind.unknownWord, own[0], own[1], own[2], own[3], own[4], own[5]);
    processor->*kind.installed = 1;
    EndViewWhenAllInstalled(window, processor);
}

// A keyboard or mouse interface arrived during the installing view while the connected device of that kind
// has no address to match it by.
void ArrivalForUnknownAddress(HWND window, ButtonProcessor* processor, const DeviceKind& kind, const wchar_t* path) {
    BYTE address[6];
    // Only a Bluetooth HID device can be the one the dongle connected.
    if (!BluetoothAddressOfInterface(path, address)) return;
    UnknownAddressWait& wait = processor->unknownAddress[kind.wait];
    if (wait.readFailed) {
        CountArrivalAsInstalled(window, processor, kind, address);
        return;
    }
    // The view is still asking the dongle: the first arrival waits for the answer.
    if (!wait.arrivalSeen) {
        wait.arrivalSeen = 1;
        std::memcpy(wait.arrival, address, 6);
    }
}

}  // namespace

PresentCheck* StartPresentCheck(HWND window, const BYTE mouseAddress[6], const BYTE keyboardAddress[6]) {
    auto* check = new (std::nothrow) PresentCheck{};
    if (!check) return nullptr;
    check->references = 2;
    check->serial = InterlockedIncrement(&lastPresentCheck);
    check->window = window;
    std::memcpy(check->addresses[WAIT_MOUSE], mouseAddress, 6);
    std::memcpy(check->addresses[WAIT_KEYBOARD], keyboardAddress, 6);
    HANDLE thread = CreateModuleThread(PresentCheckThread, check, nullptr);
    if (!thread) {
        delete check;
        return nullptr;
    }
    CloseHandle(thread);
    return check;
}

void PresentCheckAnswer(const PresentCheck* check, DWORD found[2]) {
    found[0] = check->found[0];
    found[1] = check->found[1];
}

void ReleasePresentCheck(PresentCheck* check) {
    if (check && InterlockedDecrement(&check->references) == 0) delete check;
}

void MatchDevicesAlreadyInstalled(HWND window, ButtonProcessor* processor) {
    if (!processor->installing) return;
    // One check at a time: the one under way looks again when it is done, with the addresses known then.
    if (processor->presentCheck) {
        processor->presentCheckAgain = 1;
        return;
    }
    const BYTE none[6] = {};
    const BYTE* addresses[2] = {none, none};
    bool wanted = false;
    for (const DeviceKind* kind : kDeviceKinds) {
        if (processor->*kind->connected && !(processor->*kind->installed) && !IsZeroAddress(processor->*kind->address)) {
            addresses[kind->wait] = processor->*kind->address;
            wanted = true;
        }
    }
    if (!wanted) {
        EndViewWhenAllInstalled(window, processor);
        return;
    }
    processor->presentCheck = StartPresentCheck(window, addresses[WAIT_MOUSE], addresses[WAIT_KEYBOARD]);
    if (processor->presentCheck) return;
    // Without a thread of its own the window looks itself, as it must know.
    TraceMessage(L"ZovCP: Error starting the check of installed devices: %d, checking on the window thread",
                 static_cast<int>(GetLastError()));
    for (const DeviceKind* kind : kDeviceKinds) {
        if (addresses[kind->wait] != none && IsDeviceInstalled(kind->matchKind, processor->*kind->address))
            MarkInstalled(processor, *kind);
    }
    EndViewWhenAllInstalled(window, processor);
}

void OnPresentDevicesChecked(HWND window, ButtonProcessor* processor, WPARAM serial, LPARAM lParam) {
    PresentCheck* check = reinterpret_cast<PresentCheck*>(lParam);
    // Only the answer of the check under way is taken: one given up on, or a message that no check of ours
    // posted, is not even read.
    if (!check || check != processor->presentCheck || static_cast<WPARAM>(check->serial) != serial) return;
    processor->presentCheck = nullptr;
    DWORD found[2];
    PresentCheckAnswer(check, found);
    BYTE asked[2][6];
    std::memcpy(asked, check->addresses, sizeof(asked));
    ReleasePresentCheck(check);
    if (!processor->installing) return;
    for (const DeviceKind* kind : kDeviceKinds) {
        // Still the device that was looked for: connected, not matched by an arrival meanwhile, and the same
        // address.
        if (found[kind->wait] && processor->*kind->connected && !(processor->*kind->installed) &&
            std::memcmp(asked[kind->wait], processor->*kind->address, 6) == 0)
            MarkInstalled(processor, *kind);
    }
    if (processor->presentCheckAgain) {
        processor->presentCheckAgain = 0;
        MatchDevicesAlreadyInstalled(window, processor);
        return;
    }
    EndViewWhenAllInstalled(window, processor);
}

void DropPresentCheck(ButtonProcessor* processor) {
    processor->presentCheckAgain = 0;
    if (!processor->presentCheck) return;
    ReleasePresentCheck(processor->presentCheck);
    processor->presentCheck = nullptr;
}

void MatchInstallingArrival(HWND window, ButtonProcessor* processor, const DeviceKind& kind, const wchar_t* path) {
    if (!processor->installing || !(processor->*kind.connected) || processor->*kind.installed) return;
    TraceMessage(kind.arrivalLine, path);
    // The arrived device itself is asked for its parent: the class sets are never walked at an arrival.
    if (IsDeviceInstalled(kind.matchKind, processor->*kind.address, path)) {
        MarkInstalled(processor, kind);
        if (Done(processor, OtherKind(kind))) BackToWatching(window, processor);
    } else if (IsZeroAddress(processor->*kind.address)) {
        ArrivalForUnknownAddress(window, processor, kind, path);
    }
}

bool StepInstallAddress(ButtonProcessor* processor, DongleJob* job) {
    const DeviceKind& kind = KindOfClass(job->deviceClass);
    if (job->phase == 0) {
        BeginLongAnswer(&job->answer, OP_DEVICE_ADDRESSES, processor->work.answer, ADDRESS_ANSWER_ROOM);
        job->phase = 1;
    }
    LongAnswerStep step = StepLongAnswer(&job->answer, &processor->link);
    if (step == LONG_ANSWER_MORE) return false;
    if (!processor->installing || !(processor->*kind.connected) || processor->*kind.installed) return true;
    BYTE (&own)[6] = processor->*kind.address;
    if (step == LONG_ANSWER_DONE && IsZeroAddress(own))
        TakeAddress(processor->work.answer, job->answer.offset, kind.addressOffset, own);
    HWND window = processor->window;
    if (IsZeroAddress(own)) {
        // Still unknown: the first Bluetooth HID device of its kind to arrive counts for it, also one that
        // arrived while this read was on its way.
        UnknownAddressWait& wait = processor->unknownAddress[kind.wait];
        wait.readFailed = 1;
        if (wait.arrivalSeen) CountArrivalAsInstalled(window, processor, kind, wait.arrival);
        return true;
    }
    MatchDevicesAlreadyInstalled(window, processor);
    return true;
}
