// The installing view's matching: each connected device counts as installed once Windows reports a keyboard
// or mouse whose Bluetooth HID node carries its address, or, for a device whose address stayed unknown, once
// the first Bluetooth HID device of its kind arrives. When every connected device is installed the view
// ends and the window goes back to watching the dongle.
#include <cstring>

#include "dongle/device_match.h"
#include "recovery/device_kinds.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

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

void MatchDevicesAlreadyInstalled(HWND window, ButtonProcessor* processor) {
    if (!processor->installing) return;
    for (const DeviceKind* kind : kDeviceKinds) {
        if (processor->*kind->connected && !(processor->*kind->installed) && !IsZeroAddress(processor->*kind->address) &&
            IsDeviceInstalled(kind->matchKind, processor->*kind->address))
            MarkInstalled(processor, *kind);
    }
    EndViewWhenAllInstalled(window, processor);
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
