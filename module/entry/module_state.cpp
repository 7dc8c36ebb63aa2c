/*
 * Defines the module's object count and the bytewise GUID comparison.
 */
#include "entry/module_state.h"

#include <cstring>

volatile LONG moduleObjectCount = 0;

bool IsEqualGuidBytes(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
