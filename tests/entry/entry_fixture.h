// Shared set-up of the entry tests: the real ZovCP.dll, its class factory and providers made through it.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "entry/credential_provider.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dll.ok()) << "ZovCP.dll not loadable from the bin folder";
    }

    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(S_OK, dll.DllGetClassObject(CLSID_ZovProvider, IID_IClassFactory_, reinterpret_cast<void**>(&factory)));
        return factory;
    }

    ICredentialProvider* NewProvider() {
        IClassFactory* factory = Factory();
        if (!factory) return nullptr;
        ICredentialProvider* provider = nullptr;
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICredentialProvider_, reinterpret_cast<void**>(&provider)));
        factory->Release();
        return provider;
    }

    // The reference count as the object reports it.
    static ULONG RefCount(IUnknown* object) {
        object->AddRef();
        return object->Release();
    }

    zt::ModuleUnderTest dll;
};

// The recovery window of a running button processor: the one hidden dialog of this process, once its thread
// is past the creation (Start returns before the window exists; a sent message is handled only in the loop).
// zovcp-setup with its ZovCP.dll in the registry view this process's COM reads. On 64-bit Windows that is,
// for a 32-bit process, the 32-bit view, which the tool writes only when asked (LogonUI reads the 64-bit one).
inline std::wstring SetupCommand(const wchar_t* command) {
    std::wstring line = std::wstring(L"zovcp-setup.exe ") + command;
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) line += L" --view 32";
    return line;
}

inline HWND WaitForRecoveryWindow(DWORD timeoutMs = 5000) {
    HWND found = nullptr;
    zt::WaitUntil([&] {
        auto dialogs = zt::ProcessDialogs();
        found = dialogs.size() == 1 ? dialogs[0] : nullptr;
        return found != nullptr;
    }, timeoutMs);
    DWORD_PTR ignored;
    if (found && !SendMessageTimeoutW(found, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &ignored)) return nullptr;
    return found;
}
