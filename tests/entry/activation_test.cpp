// Activation through the real COM runtime after zovcp-setup has registered the module, as the logon user
// interface does it.
#include "entry_fixture.h"

namespace {

// Registers the module with the setup program, checks the registry entries, then creates the
// provider by class id, so COM itself has to find and load the DLL. An uninstall runs before and
// after each test: the first clears what an earlier run left behind, the second removes the
// registration even when an assertion ended the test early. The status command's exit code serves
// as the probe: 1 while nothing is registered, 0 once installed.
class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        zt::RunProgram(SetupCommand(L"uninstall"));
    }
    void TearDown() override {
        zt::RunProgram(SetupCommand(L"uninstall"));
        CoUninitialize();
    }
};

TEST_F(Activation, RegisteredProviderIsCreatedAdvisedAndUnadvisedThroughCom) {
    EXPECT_EQ(1u, zt::RunProgram(SetupCommand(L"status"))) << "nothing registered yet";
    ASSERT_EQ(0u, zt::RunProgram(SetupCommand(L"install")));
    EXPECT_EQ(0u, zt::RunProgram(SetupCommand(L"status")));

    // The class key names the module by full path, in the apartment model.
    wchar_t server[MAX_PATH] = {}, model[32] = {};
    DWORD size = sizeof(server);
    const wchar_t* key = L"SOFTWARE\\Classes\\CLSID\\{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}\\InprocServer32";
    // A null value name reads the key's default value, where COM looks for the server's path.
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ, nullptr, server, &size));
    EXPECT_EQ(0, lstrcmpiW(server, zt::BinPath(L"ZovCP.dll").c_str()));
    // The first read replaced size with the path's length in bytes, so it must be set again to
    // model's capacity, 32 wide characters or 64 bytes.
    size = sizeof(model);
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ThreadingModel", RRF_RT_REG_SZ, nullptr, model, &size));
    EXPECT_STREQ(L"Apartment", model);
    HKEY providerKey;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE,
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
        L"{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}", 0, KEY_READ, &providerKey));
    RegCloseKey(providerKey);

    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider_,
                                     reinterpret_cast<void**>(&provider)));
    ASSERT_NE(nullptr, provider);
    EXPECT_EQ(S_OK, provider->SetUsageScenario(CPUS_LOGON, 0));
    // Advise answers E_NOTIMPL and still starts the button processor, so the window below is the
    // evidence, not the return code.
    EXPECT_EQ(E_NOTIMPL, provider->Advise(nullptr, 0));
    HWND window = WaitForRecoveryWindow();
    EXPECT_NE(nullptr, window) << "the button processor runs in the COM-created provider";
    EXPECT_EQ(E_NOTIMPL, provider->UnAdvise());
    // No waiting here: the window must already be gone when UnAdvise returns.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(0u, provider->Release());
}

TEST_F(Activation, UninstalledProviderIsNotFound) {
    ASSERT_EQ(0u, zt::RunProgram(SetupCommand(L"install")));
    ASSERT_EQ(0u, zt::RunProgram(SetupCommand(L"uninstall")));
    EXPECT_EQ(1u, zt::RunProgram(SetupCommand(L"status")));
    ICredentialProvider* provider = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_ICredentialProvider_, reinterpret_cast<void**>(&provider)));
    EXPECT_EQ(nullptr, provider);
}

}  // namespace
