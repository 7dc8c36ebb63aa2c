// The resource library as someone else may have placed it: a Pamlux.dll with code of its own beside a
// ZovCP.dll in another folder. The module takes its dialogs and texts and never runs its code.
#include "entry_fixture.h"
#include "resource_ids.h"

namespace {

const wchar_t kMark[] = L"ZOVCP_PLANTED_CODE_RAN";

TEST(PlantedResourceLibrary, ItsResourcesAreUsedButItsCodeNeverRuns) {
    std::wstring folder = zt::MakeTempFolder(L"zovcp-planted");
    std::wstring module = folder + L"\\ZovCP.dll";
    std::wstring library = folder + L"\\Pamlux.dll";
    ASSERT_TRUE(CopyFileW(zt::BinPath(L"ZovCP.dll").c_str(), module.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(zt::BinPath(L"PamluxPlanted.dll").c_str(), library.c_str(), FALSE));
    SetEnvironmentVariableW(kMark, nullptr);
    {
        zt::ModuleUnderTest dll(module);
        ASSERT_TRUE(dll.ok());
        dll.ProcessDeviceButton(1);
        // The window comes from the planted library's template.
        HWND window = WaitForRecoveryWindow();
        EXPECT_NE(nullptr, window);
        if (window) {
            wchar_t title[128] = {};
            GetDlgItemTextW(window, IDC_TITLE, title, 128);
            EXPECT_STRNE(L"", title) << "the window has no title text";
        }
        dll.ProcessDeviceButton(0);
    }
    wchar_t ran[8] = {};
    EXPECT_EQ(0u, GetEnvironmentVariableW(kMark, ran, 8)) << "the planted library's entry point ran in this process";
    DeleteFileW(module.c_str());
    DeleteFileW(library.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace
