// What a screen reader says when the window changes. The status lines, the view's title and explanation and
// the countdowns are live regions: each is marked so where the platform's accessibility runtime takes the
// mark (IAccPropServices with the live-setting property), and each change raises the live-region event on
// its control, once per change, for whatever listens (a screen reader, or a WinEvent hook of another
// process). Window thread only.
#pragma once
#include <windows.h>

struct IAccPropServices;

struct LiveRegions {
    IAccPropServices* services;   // null where the runtime is missing or refuses the mark
    BOOL comStarted;              // this thread started COM for it and ends it at the teardown
};

// Marks the dialog's controls as polite live regions. Controls the dialog lacks are skipped.
void MarkLiveRegions(LiveRegions* live, HWND dialog, const int* controls, int count);
// Takes the marks off again (before the dialog is destroyed).
void ClearLiveRegions(LiveRegions* live, HWND dialog, const int* controls, int count);
// Lets go of the runtime and ends COM on the thread if it started it (the window thread's teardown).
void ReleaseLiveRegions(LiveRegions* live);
// The control's text (or its appearance) changed: the live-region event, once.
void Announce(HWND control);
void AnnounceItem(HWND dialog, int control);
// A countdown is read out every five seconds and every second of its last five, not at every tick.
bool CountdownWorthAnnouncing(LONG secondsLeft);
