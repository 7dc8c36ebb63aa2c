// PLACEHOLDER: replaced by the installing view and progress animation.
#include "recovery/recovery.h"
HWND CreateProgressAnimation(HWND) { return nullptr; }
void PlayProgressAnimation(UINT) {}
void ShowInstallingView(HWND, ButtonProcessor*) {}
