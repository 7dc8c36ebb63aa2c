// The module-wide objects that every button processor of the process shares: the resource library (with the
// user-interface texts filled from it) and the control-panel library that the icons come from. They are
// loaded once for all button processors and freed when the last constructed one is destroyed, so that one
// processor's end never pulls a library (and the icons from it) from under another's window.
#pragma once
#include <windows.h>

#include "recovery/ui_strings.h"

// "Pamlux.dll", beside this module: the dialogs, the clips and the texts. Null when it could not be loaded
// or no button processor exists.
extern HMODULE resourceLibrary;
// The control-panel library ("bthprops.cpl", for the window's and the prompt's icons), loaded on first
// need; null when it cannot be loaded or no button processor exists.
HMODULE ControlPanelLibrary();

// A button processor's construction and destruction: the first user loads the resource library and fills
// the texts, the last one frees both libraries. The trace writer stays while there is a user.
void UseSharedObjects();
void ReleaseSharedObjects();
