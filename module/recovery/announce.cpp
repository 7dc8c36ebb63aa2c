// Live regions and their announcements.
#include "recovery/announce.h"

#include <oleacc.h>

namespace {

// From the documentation of IAccPropServices and of the UI Automation properties, declared here so that
// nothing of oleacc is linked: {B5F8350B-0548-48B1-A6EE-88BD00B4A5E7}, the annotation runtime;
// {6E26E776-04F0-495D-80E4-3330352E3169}, its interface; {C12BCD8E-2A8E-4950-8AE7-3625111D58EB}, the
// live-setting property, whose value 1 is "polite" (read out when the reader is done with what it says).
constexpr CLSID kAccPropServicesClass = {0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr IID kAccPropServicesInterface = {0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
constexpr GUID kLiveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG kPolite = 1;

// EVENT_OBJECT_LIVEREGIONCHANGED, from the documentation of the WinEvent constants.
constexpr DWORD kLiveRegionChanged = 0x8019;

constexpr LONG kAnnouncedEvery = 5;
constexpr LONG kAnnouncedLast = 5;

}  // namespace

void MarkLiveRegions(LiveRegions* live, HWND dialog, const int* controls, int count) {
    if (!live->services) {
        // COM on this thread for the runtime; a thread that has it already (in another model) keeps it.
        HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        live->comStarted = SUCCEEDED(started);
        void* services = nullptr;
        if (FAILED(CoCreateInstance(kAccPropServicesClass, nullptr, CLSCTX_INPROC_SERVER, kAccPropServicesInterface,
                                    &services)))
            services = nullptr;
        live->services = static_cast<IAccPropServices*>(services);
    }
    if (!live->services) return;
    // Filled by hand: VariantInit would import oleaut32 for one line.
    VARIANT polite = {};
    polite.vt = VT_I4;
    polite.lVal = kPolite;
    for (int i = 0; i < count; ++i) {
        HWND control = GetDlgItem(dialog, controls[i]);
        // Refused where the runtime has no annotations (Wine answers E_NOTIMPL): the events still come.
        if (control) live->services->SetHwndProp(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kLiveSettingProperty, polite);
    }
}

void ClearLiveRegions(LiveRegions* live, HWND dialog, const int* controls, int count) {
    if (live->services) {
        for (int i = 0; i < count; ++i) {
            HWND control = GetDlgItem(dialog, controls[i]);
            if (control)
                live->services->ClearHwndProps(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &kLiveSettingProperty, 1);
        }
    }
}

void ReleaseLiveRegions(LiveRegions* live) {
    if (live->services) live->services->Release();
    live->services = nullptr;
    if (live->comStarted) CoUninitialize();
    live->comStarted = FALSE;
}

void Announce(HWND control) {
    if (control) NotifyWinEvent(kLiveRegionChanged, control, OBJID_CLIENT, CHILDID_SELF);
}

void AnnounceItem(HWND dialog, int control) { Announce(GetDlgItem(dialog, control)); }

bool CountdownWorthAnnouncing(LONG secondsLeft) {
    return secondsLeft >= 0 && (secondsLeft <= kAnnouncedLast || secondsLeft % kAnnouncedEvery == 0);
}
