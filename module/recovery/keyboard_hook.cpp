// The SPACE-key confirmation: the global keyboard hook and the message-loop filter. They come with the
// keyboard-hook change; until then a new keyboard is confirmed by clicking its check box.
#include "recovery/recovery.h"

void InstallKeyboardHook(ButtonProcessor*) {}

void RemoveKeyboardHook(ButtonProcessor* processor) {
    if (processor->keyboardHook && UnhookWindowsHookEx(processor->keyboardHook)) processor->keyboardHook = nullptr;
}

int FilterSpaceKey(ButtonProcessor*, const MSG*) { return 0; }
