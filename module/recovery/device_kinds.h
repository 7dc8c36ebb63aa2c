// The keyboard and the mouse as the recovery handles them: one entry each, with everything that tells the
// two apart (the dongle's codes, the window's controls, texts and clips, the trace texts, the processor's
// fields of that device), so that each step of the flow is written once for both.
#pragma once
#include <windows.h>

#include "recovery/button_processor.h"

struct DeviceKind {
    // The dongle's side.
    BYTE searchClass;               // SEARCH_MOUSE or SEARCH_KEYBOARD
    BYTE autopairingBit;            // STATUS_MS_AUTOPAIRING / STATUS_KB_AUTOPAIRING: found, connecting
    BYTE provisionedBit;            // STATUS_MS_PROVISIONED / STATUS_KB_PROVISIONED: connected
    BYTE nameOpcode;                // OP_MOUSE_NAME / OP_KEYBOARD_NAME
    int addressOffset;              // where its address sits in the device-address answer
    // Windows' side.
    DWORD matchKind;                // MATCH_KIND_MOUSE / MATCH_KIND_KEYBOARD
    const GUID* interfaceClass;     // the device interface whose arrivals it comes with
    int wait;                       // WAIT_MOUSE / WAIT_KEYBOARD: its entry of unknownAddress
    // The recovery window.
    int statusControl;              // "Searching for ..." / "... found, connecting..."
    int connectedControl;           // "<name> connected."
    int confirmControl;             // the check box that confirms it
    int countdownControl;           // the seconds left to confirm it, under the box
    UINT_PTR confirmTimer;          // the time the user has to confirm it
    UINT connectedClip;             // the clip while only this device is connected
    const wchar_t* searchingText;   // uiStrings' texts of this device
    const wchar_t* foundText;
    const wchar_t* defaultName;
    const wchar_t* installingText;
    const wchar_t* unnamedText;     // the prompt's words for it without a registered name
    // Trace texts.
    const wchar_t* nameTag;         // "ZovCP: GetDevName for %s: ..."
    const wchar_t* matchLine;       // its address matched: the address, then the other device's two flags
    const wchar_t* arrivalLine;     // "ZovCP: Device Arrival, ...: %s\n"
    const wchar_t* unknownTag;      // "ZovCP: %s address unknown, the arrived Bluetooth %s ..."
    const wchar_t* unknownWord;
    // The processor's fields of this device.
    DWORD ButtonProcessor::*connected;
    DWORD ButtonProcessor::*installed;
    BYTE (ButtonProcessor::*address)[6];
    DWORD SearchProgress::*found;
    DWORD SearchProgress::*nameFetched;
};

extern const DeviceKind kMouseKind;
extern const DeviceKind kKeyboardKind;
// Both, in the order in which the flow looks at them where the order shows: the mouse first.
extern const DeviceKind* const kDeviceKinds[2];

inline const DeviceKind& OtherKind(const DeviceKind& kind) { return &kind == &kMouseKind ? kKeyboardKind : kMouseKind; }
// The device of a class code: the keyboard for SEARCH_KEYBOARD, the mouse for any other.
inline const DeviceKind& KindOfClass(BYTE searchClass) {
    return searchClass == SEARCH_KEYBOARD ? kKeyboardKind : kMouseKind;
}
