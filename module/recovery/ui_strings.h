// The user-interface texts of the recovery window and the prompt: one module-wide table, filled from the
// resource library's string table, each text with its default when the library or the string is missing.
#pragma once
#include <windows.h>

struct UiStrings {
    wchar_t installingTitle[200];
    wchar_t installingMouse[200];
    wchar_t installingKeyboard[200];
    wchar_t installingBoth[200];
    wchar_t recoveryTitle[200];
    wchar_t recoveryIntro[200];
    wchar_t searchingKeyboard[200];
    wchar_t searchingMouse[200];
    wchar_t keyboardFound[200];
    wchar_t connectedFormat[50];
    wchar_t keyboardName[50];
    wchar_t mouseFound[200];
    wchar_t mouseName[50];
    wchar_t connectProblemFormat[250];
    wchar_t unnamedMouse[64];      // the prompt's words for a device without a registered name
    wchar_t unnamedKeyboard[64];
    wchar_t promptCountdownFormat[100];    // the prompt's own line with the seconds left (one %d)
    wchar_t confirmCountdownFormat[100];   // under a box that waits: the seconds left to confirm (one %d)
};
extern UiStrings uiStrings;

// Fills every text from the library (null: every text takes its default). Called by the first button
// processor that loads the resource library (shared_objects.cpp).
void FillUiStrings(HMODULE library);
