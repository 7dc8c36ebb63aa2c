// PLACEHOLDER: replaced by the dongle link (discovery, monitor, commands).
#include "dongle/dongle_link.h"
#include "trace/trace.h"
void InitDongleLink(DongleLink* link) {
    link->stopEvent = nullptr;
    link->idleEvent = nullptr;
    link->devicePath[0] = 0;
    link->notifyWindow = nullptr;
    link->notifyMessage = 0;
    link->monitorRunning = 0;
    link->device = INVALID_HANDLE_VALUE;
    ReadTraceLevel();
}
void StopMonitor(DongleLink*) {}
void CloseDongleLink(DongleLink* link) {
    if (link->device != INVALID_HANDLE_VALUE) CloseHandle(link->device);
    link->device = INVALID_HANDLE_VALUE;
}
int ArmMonitor(DongleLink*, HWND, UINT) { return 0; }
int FindDongle(DongleLink*) { return 0; }
