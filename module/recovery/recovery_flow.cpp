// PLACEHOLDER: replaced by the recovery flow and its timers.
#include "recovery/recovery.h"
void EnterRecoveryMode(ButtonProcessor*, DWORD) {}
void KillRecoveryTimers(ButtonProcessor*) {}
int PollDongleStatus(ButtonProcessor*) { return 0; }
void StopRecovery(ButtonProcessor*) {}
int ReopenDongle(ButtonProcessor*) { return 0; }
void OnRecoveryTimer(ButtonProcessor*, UINT_PTR) {}
