// The connection-failure prompt. Its dialog, countdown and registered-name look-up come with the prompt's
// own change; until then a reported connection failure opens nothing.
#include "recovery/recovery.h"

void OpenFailurePrompt(ButtonProcessor*, BYTE) {}
