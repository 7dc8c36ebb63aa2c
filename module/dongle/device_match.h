// Matching the keyboards and mice that Windows installs with the Bluetooth addresses the dongle reported: a
// Bluetooth HID device node (HIDClass) carries the address in its instance id, and the keyboard or mouse is
// its child. Every lookup asks the platform for the one device's parent; nothing here walks the HIDClass set.
#pragma once
#include <windows.h>

#include <cstdint>

enum : DWORD { MATCH_KIND_KEYBOARD = 0, MATCH_KIND_MOUSE = 1 };

// Device instance ids are read as 8-bit text into buffers of this many characters.
enum : DWORD { INSTANCE_ID_CAPACITY = 260 };

// Walks stop after this many members of a device set.
enum : DWORD { MATCH_MAX_MEMBERS = 1000 };

// 1 when a present device of the kind (MATCH_KIND_KEYBOARD, any other value: mouse) has a HIDClass parent
// whose instance id carries this address (6 bytes, most significant first, as the dongle reports it), else
// 0. An all-zero address (never read) matches nothing. Walks the kind's class set once: for the devices that
// were there before anything arrived.
int IsDeviceInstalled(DWORD kind, const BYTE address[6]);
// The same answer for one arrived device: 1 when the device of the interface at interfacePath (the path a
// device arrival names) is a device of the kind whose HIDClass parent carries the address. Looks at that
// device and its parent only.
int IsDeviceInstalled(DWORD kind, const BYTE address[6], const wchar_t* interfacePath);

// The address of the Bluetooth HID device behind an arrived keyboard or mouse interface (the path a device
// arrival names): the address in the instance id of the HIDClass parent of the interface's device. 0 when
// that device is not the child of a Bluetooth HID node (or the interface is not known).
int BluetoothAddressOfInterface(const wchar_t* interfacePath, BYTE address[6]);

// 1 when node is a present HIDClass device; buffer (INSTANCE_ID_CAPACITY characters) then holds its
// instance id. 0 when it is not one, or its id could not be read.
int GetParentInstanceId(DWORD node, char* buffer);

// The 12 hexadecimal digits between the last '&' and the last '_' of an instance id, as a number; 0 when
// the id has no address there.
uint64_t ParseInstanceAddress(const char* instanceId);
