// PLACEHOLDER: replaced by the Windows Bluetooth dialog fallback.
#include "recovery/recovery.h"
void RunWindowsWizard(ButtonProcessor*) {}
