// PLACEHOLDER: replaced by the recovery window procedure.
#include "recovery/recovery.h"
INT_PTR RecoveryWindowProc(HWND, UINT, WPARAM, LPARAM, ButtonProcessor*) { return FALSE; }
void CheckBothConfirmed(ButtonProcessor*) {}
