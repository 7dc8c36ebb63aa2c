// Device-interface classes whose arrivals the recovery window follows: the Bluetooth radio and HID interfaces
// (to re-arm the dongle monitor), and keyboards and mice (a new keyboard's connected line, the reopened
// dongle, and the installed devices that end the installing view).
#pragma once
#include <windows.h>

// {0850302A-B344-4FDA-9BE9-90576B8D46F0}: GUID_BTHPORT_DEVICE_INTERFACE, the Bluetooth radio.
constexpr GUID kBthportInterface = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
// {378DE44C-56EF-11D1-BC8C-00A0C91405DD}: GUID_DEVINTERFACE_MOUSE.
constexpr GUID kMouseInterface = {0x378DE44C, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
// {884B96C3-56EF-11D1-BC8C-00A0C91405DD}: GUID_DEVINTERFACE_KEYBOARD.
constexpr GUID kKeyboardInterface = {0x884B96C3, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
// {4D1E55B2-F16F-11CF-88CB-001111000030}: GUID_DEVINTERFACE_HID, which the dongle's interface belongs to.
constexpr GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
