// zovcp-half-provider.dll: a COM server DLL that is not ZovCP.dll. It exports DllGetClassObject, as every
// in-process server does, but not ProcessDeviceButton: zovcp-setup must refuse to register it.
#include <windows.h>

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID, REFIID, void** object) {
    if (object) *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}
