#include "dongle_fixture.h"

#include <setupapi.h>

namespace dt {

namespace {
const wchar_t kWindowClass[] = L"ZovCPDongleTestNotify";
// The HID interface class, {4D1E55B2-F16F-11CF-88CB-001111000030}.
const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}  // namespace

NotifyWindow::NotifyWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

NotifyWindow::~NotifyWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK NotifyWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DONGLE_NOTIFY) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        auto* self = reinterpret_cast<NotifyWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            self->received_.push_back({wParam, lParam, InSendMessage() != FALSE, now.QuadPart});
            if (wParam == NOTIFY_BUTTON && self->onButton) self->onButton();
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool NotifyWindow::WaitFor(size_t n, DWORD timeoutMs) {
    return zt::PumpUntil([&] { return received_.size() >= n; }, timeoutMs);
}

TracedLink::TracedLink(DWORD level) {
    zt::SetTraceFlag(level);
    InitDongleLink(&link);   // reads the trace level
}

TracedLink::~TracedLink() { CloseDongleLink(&link); }

size_t TracedLink::CountContaining(const std::string& text) const {
    size_t n = 0;
    for (auto& line : Lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool MonitorThreadEnds(const DongleLink& link, DWORD timeoutMs) {
    if (link.monitorThreadId == 0) return true;
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, link.monitorThreadId);
    if (!thread) return true;   // already gone
    bool ended = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

bool WaitForRunning(const DongleLink& link, LONG value, DWORD timeoutMs) {
    return zt::PumpUntil([&] { return link.monitorRunning == value; }, timeoutMs);
}

bool SimulatorReady() {
    if (!zovsim::Available()) zovsim::Install();
    if (!zovsim::Available()) {
        ADD_FAILURE() << "the simulated dongle is not installed and could not be installed";
        return false;
    }
    zovsim::UnplugAll();
    return true;
}

std::vector<std::wstring> HidInterfacePaths() {
    std::vector<std::wstring> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&kHidInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterfaceClass, i, &data); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<BYTE> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::string Narrow(const wchar_t* text) { return zt::Narrow(text); }

}  // namespace dt
