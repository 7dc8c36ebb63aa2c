// Whether Windows has installed the Bluetooth keyboard or mouse that the dongle connected: the installing
// view ends when every connected device has arrived with the address the dongle reported.
#pragma once
#include <windows.h>

enum : DWORD { INSTALLED_KIND_KEYBOARD = 0, INSTALLED_KIND_MOUSE = 1 };

// 1 when a present device of the kind (0 keyboard, any other value mouse) belongs to the Bluetooth device
// with this address (6 bytes in the dongle's order), else 0.
int IsDeviceInstalled(DWORD kind, const BYTE address[6]);
