// Matching installed keyboards and mice with the dongle's addresses. The match through the device's parent
// Bluetooth HID node comes with the device-matching change; until then nothing matches, so a recovery's
// installing view stays up until the user closes the window.
#include "recovery/device_installed.h"

int IsDeviceInstalled(DWORD, const BYTE*) { return 0; }
