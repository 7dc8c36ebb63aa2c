// The pause and resume commands to the maker's service. The pipe client comes with the service change;
// until then the button processor only keeps its servicePaused flag and nothing is sent.
#include "recovery/recovery.h"

int SendServiceMessage(DWORD) { return 0; }
