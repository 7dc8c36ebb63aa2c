// The credential provider: its slots' answers, and the button processor that Advise and UnAdvise run.
#include "entry_fixture.h"

namespace {

// Serves only as an interface id that QueryInterface has to refuse.
constexpr GUID kOtherInterface = {0xE8B18EE7, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

// FALSE leaves each message to the dialog manager's default handling, so no code moves or restyles
// the reference window and its place comes from the template alone.
INT_PTR CALLBACK IgnoreDialogMessages(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

using Provider = EntryTest;

TEST_F(Provider, AnswersUnknownAndCredentialProviderOnly) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    void* out = nullptr;
    EXPECT_EQ(S_OK, provider->QueryInterface(IID_IUnknown_, &out));
    // Both pointers must be the same address: IUnknown is answered with the provider itself, and
    // the Release that follows gives back the reference this query added.
    EXPECT_EQ(static_cast<void*>(provider), out);
    provider->Release();
    // A non-null start value makes the null check below meaningful: it passes only if the refused
    // query itself clears the pointer.
    out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, provider->QueryInterface(kOtherInterface, &out));
    EXPECT_EQ(nullptr, out);
    out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, provider->QueryInterface(IID_IClassFactory_, &out));
    EXPECT_EQ(nullptr, out);
    // Zero proves that the two refused queries added no reference.
    EXPECT_EQ(0u, provider->Release());
}

TEST_F(Provider, OffersNoTilesAndLeavesOutParametersUntouched) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    // Seven scenarios with three flag values make 21 calls. The enumeration ends at 5 (CPUS_PLAP),
    // so 6 also covers a value it does not define.
    for (int scenario = 0; scenario <= 6; ++scenario)
        for (DWORD flags : {0u, 1u, 0xFFFFFFFFu})
            EXPECT_EQ(S_OK, provider->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(scenario), flags));
    EXPECT_EQ(E_NOTIMPL, provider->SetSerialization(nullptr));

    // A value unlike zero tells an untouched out parameter from one that was set to 0 along with
    // the E_NOTIMPL answer.
    const DWORD sentinel = 0xDEADBEEF;
    DWORD count = sentinel, defaultIndex = sentinel;
    BOOL autoLogon = static_cast<BOOL>(sentinel);
    EXPECT_EQ(E_NOTIMPL, provider->GetFieldDescriptorCount(&count));
    EXPECT_EQ(sentinel, count);
    EXPECT_EQ(E_NOTIMPL, provider->GetCredentialCount(&count, &defaultIndex, &autoLogon));
    EXPECT_EQ(sentinel, count);
    EXPECT_EQ(sentinel, defaultIndex);
    EXPECT_EQ(static_cast<BOOL>(sentinel), autoLogon);
    // The address is a marker that is compared and never dereferenced.
    auto* descriptor = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(0x1234);
    EXPECT_EQ(E_NOTIMPL, provider->GetFieldDescriptorAt(0, &descriptor));
    EXPECT_EQ(reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(0x1234), descriptor);
    auto* credential = reinterpret_cast<ICredentialProviderCredential*>(0x1234);
    EXPECT_EQ(E_NOTIMPL, provider->GetCredentialAt(0, &credential));
    EXPECT_EQ(reinterpret_cast<ICredentialProviderCredential*>(0x1234), credential);
    EXPECT_EQ(0u, provider->Release());
}

TEST_F(Provider, AdviseRunsOneButtonProcessorThatHoldsAReference) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    EXPECT_EQ(1u, RefCount(provider));
    // Advise answers E_NOTIMPL even though it starts the button processor, so the result says
    // nothing about success; the window and the reference count below do.
    EXPECT_EQ(E_NOTIMPL, provider->Advise(nullptr, 0));
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window) << "no recovery window after Advise";
    EXPECT_FALSE(IsWindowVisible(window)) << "the recovery window must stay hidden until a recovery starts";
    EXPECT_EQ(2u, RefCount(provider)) << "the running button processor holds one reference";

    // A second Advise changes nothing.
    EXPECT_EQ(E_NOTIMPL, provider->Advise(nullptr, 7));
    // Absence check: a second button processor would have its window up well within this time.
    zt::PumpFor(500);
    // Hidden dialogs are counted too, so a second processor's window would show up here although
    // it is not visible.
    EXPECT_EQ(1u, zt::ProcessDialogs().size());
    EXPECT_EQ(2u, RefCount(provider));

    EXPECT_EQ(E_NOTIMPL, provider->UnAdvise());
    // There is no wait before this check: the window has to be gone by the time UnAdvise returns.
    EXPECT_FALSE(IsWindow(window)) << "UnAdvise must end the window thread, which destroys its window";
    EXPECT_EQ(1u, RefCount(provider));
    EXPECT_EQ(E_NOTIMPL, provider->UnAdvise()) << "UnAdvise without a button processor";
    EXPECT_EQ(0u, provider->Release());
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
}

TEST_F(Provider, ReleasedWhileAdvisedStaysAliveUntilUnAdvise) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    provider->Advise(nullptr, 0);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    // The count goes from 2 to 1. From here the pointer is valid only through the button
    // processor's reference.
    EXPECT_EQ(1u, provider->Release()) << "the button processor's reference keeps the provider";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow());
    // Only UnAdvise ends that button processor; its release then frees the provider.
    EXPECT_EQ(E_NOTIMPL, provider->UnAdvise());
    // UnAdvise dropped the last reference, so the pointer must not be used any more; the remaining
    // checks look only at the window and the module.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
}

TEST_F(Provider, WindowKeepsTheTemplatePositionWithAProvider) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    provider->Advise(nullptr, 0);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    RECT actual;
    GetWindowRect(window, &actual);

    // The same template created here shows where the template itself puts the window.
    // Mapped as the module maps it, for its resources only (its image cannot be mapped a second time).
    HMODULE resources = LoadLibraryExW(zt::BinPath(L"Pamlux.dll").c_str(), nullptr,
                                       LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, resources);
    HWND reference = CreateDialogParamW(resources, MAKEINTRESOURCEW(15001), nullptr,
                                        IgnoreDialogMessages, 0);
    ASSERT_NE(nullptr, reference);
    RECT expected;
    GetWindowRect(reference, &expected);
    DestroyWindow(reference);
    FreeLibrary(resources);
    EXPECT_EQ(expected.left, actual.left);
    EXPECT_EQ(expected.top, actual.top);
    EXPECT_NE(0, GetWindowLongW(window, GWL_STYLE) & WS_SYSMENU);

    provider->UnAdvise();
    provider->Release();
}

}  // namespace
