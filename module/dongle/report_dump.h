// Hex dumps of the dongle's feature reports, at trace level 2 and more only.
#pragma once
#include <windows.h>

#include "dongle/protocol.h"

// "ZovCP: HidD_SetFeature: " and the 4 bytes sent, as one debug-output text without a line break.
void DumpSetFeature(const BYTE bytes[COMMAND_REPORT_SIZE]);
// "ZovCP: HidD_GetFeature:  " and the first 8 bytes received, then continuation texts of up to 16 bytes.
void DumpGetFeature(const BYTE* bytes, int count);
