// The entries of the keyboard and the mouse.
#include "recovery/device_kinds.h"

#include "dongle/device_match.h"
#include "dongle/protocol.h"
#include "recovery/interface_classes.h"
#include "recovery/recovery.h"
#include "resource_ids.h"

// Values are positional: they must follow DeviceKind's field order, and a swap of neighbours of
// the same type, such as the two status bits, still compiles. The match line prints the keyboard's
// flags because the other device's state goes with this one's address.
const DeviceKind kMouseKind = {
    SEARCH_MOUSE,
    STATUS_MS_AUTOPAIRING,
    STATUS_MS_PROVISIONED,
    OP_MOUSE_NAME,
    MOUSE_ADDRESS_OFFSET,
    MATCH_KIND_MOUSE,
    &kMouseInterface,
    WAIT_MOUSE,
    IDC_MOUSE_STATUS,
    IDC_MOUSE_CONNECTED,
    IDC_MOUSE_CONFIRM,
    IDC_MOUSE_COUNTDOWN,
    TIMER_MOUSE_CONFIRM,
    AVI_MOUSE_CONNECTED,
    uiStrings.searchingMouse,
    uiStrings.mouseFound,
    uiStrings.mouseName,
    uiStrings.installingMouse,
    uiStrings.unnamedMouse,
    L"MS",
    L"ZovCP: Mouse bda match: %02x:%02x:%02x:%02x:%02x:%02x, KB_connected = %d, KB_installed=%d\n",
    L"ZovCP: Device Arrival, Mouse: %s\n",
    L"Mouse",
    L"mouse",
    &ButtonProcessor::mouseConnected,
    &ButtonProcessor::mouseInstalled,
    &ButtonProcessor::mouseAddress,
    &SearchProgress::mouseFound,
    &SearchProgress::mouseNameFetched,
};

// The last five values are member pointers, so the entry holds no state: the first three apply to
// a ButtonProcessor, the last two to its SearchProgress.
const DeviceKind kKeyboardKind = {
    SEARCH_KEYBOARD,
    STATUS_KB_AUTOPAIRING,
    STATUS_KB_PROVISIONED,
    OP_KEYBOARD_NAME,
    KEYBOARD_ADDRESS_OFFSET,
    MATCH_KIND_KEYBOARD,
    &kKeyboardInterface,
    WAIT_KEYBOARD,
    IDC_KB_STATUS,
    IDC_KB_CONNECTED,
    IDC_KB_CONFIRM,
    IDC_KB_COUNTDOWN,
    TIMER_KB_CONFIRM,
    AVI_KEYBOARD_CONNECTED,
    uiStrings.searchingKeyboard,
    uiStrings.keyboardFound,
    uiStrings.keyboardName,
    uiStrings.installingKeyboard,
    uiStrings.unnamedKeyboard,
    L"KB",
    L"ZovCP: KB bda match: %02x:%02x:%02x:%02x:%02x:%02x, mouse connected = %d, mouse installed=%d\n",
    L"ZovCP: Device Arrival, Keyboard: %s\n",
    L"KB",
    L"keyboard",
    &ButtonProcessor::KB_connected,
    &ButtonProcessor::KB_installed,
    &ButtonProcessor::kbAddress,
    &SearchProgress::kbFound,
    &SearchProgress::kbNameFetched,
};

// Index and wait agree: entry 0 is WAIT_MOUSE, entry 1 WAIT_KEYBOARD. The entries are pointers
// because OtherKind compares addresses; given a copy of kMouseKind it would return the mouse
// again.
const DeviceKind* const kDeviceKinds[2] = {&kMouseKind, &kKeyboardKind};
