// ProcessDeviceButton: runs one module-wide button processor without a provider, for a process that loads
// the module outside the logon user interface. Callers use it from one thread at a time.
#include <new>

#include "entry/provider.h"
#include "recovery/button_processor.h"
#include "trace/trace.h"

ButtonProcessor* deviceButtonInstance = nullptr;

extern "C" int WINAPI ProcessDeviceButton(int start) {
    if (start == 1) {
        if (deviceButtonInstance) return 0;
        TraceMessage(L"ZovCP: ProcessDeviceButton()\n");
        deviceButtonInstance = new (std::nothrow) ButtonProcessor();
        if (deviceButtonInstance) {
            deviceButtonInstance->Construct();
            // No provider: the window is centred and follows console connect and disconnect. A failed
            // thread creation is not reported; ProcessDeviceButton(0) still removes the instance.
            deviceButtonInstance->Start(nullptr);
        }
    } else if (start == 0) {
        if (ButtonProcessor* processor = deviceButtonInstance) {
            deviceButtonInstance = nullptr;
            StopAndFreeButtonProcessor(processor);
        }
    }
    return 0;
}
