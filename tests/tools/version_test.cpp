// Every binary that ships or that QA and IT run carries the project's one version, the build id and the
// copyright line, read back through the version API as Windows' file properties and an administrator's
// inventory script read them; every tool answers --version with the same.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_id.h"
#include "expected_version.h"
#include "harness/test_support.h"
#include "tool_run.h"

namespace {

// One row of the table below; fileType is compared with dwFileType in the fixed version block.
struct Binary {
    const wchar_t* file;
    DWORD fileType;
};

// The file name serves twice: it locates the binary and is the exact, case-sensitive
// OriginalFilename expected inside it, so a renamed binary needs its resource changed too.
const Binary kBinaries[] = {
    {L"ZovCP.dll", VFT_DLL},       {L"Pamlux.dll", VFT_DLL},      {L"zovcp-setup.exe", VFT_APP},
    {L"zovcp-trace.exe", VFT_APP}, {L"zovcp-host.exe", VFT_APP}, {L"zovcp-sim.exe", VFT_APP},
};

// Looks up one named string in the given language table. A missing entry comes back as "(none)",
// so the caller's comparison fails with a readable value; an entry that is present but empty comes
// back as an empty string.
std::wstring StringValue(const std::vector<BYTE>& block, const std::wstring& table, const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT length = 0;
    const std::wstring query = L"\\StringFileInfo\\" + table + L"\\" + name;
    // On success text points into block, so nothing is freed here and the result is copied out.
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) || !text) return L"(none)";
    // The length counts the terminator, when there is one.
    std::wstring value(text, length);
    while (!value.empty() && value.back() == 0) value.pop_back();
    return value;
}

TEST(VersionResource, EveryBinaryCarriesTheProjectVersionAndNames) {
    const DWORD versionMs = MAKELONG(ZOVCP_EXPECTED_MINOR, ZOVCP_EXPECTED_MAJOR);
    const DWORD versionLs = MAKELONG(0, ZOVCP_EXPECTED_PATCH);
    for (const Binary& b : kBinaries) {
        const std::wstring path = zt::BinPath(b.file);
        SCOPED_TRACE(zt::Narrow(path));
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(0u, size) << "no version resource (error " << GetLastError() << ")";
        std::vector<BYTE> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(static_cast<DWORD>(VS_FFI_SIGNATURE), fixed->dwSignature);
        EXPECT_EQ(versionMs, fixed->dwFileVersionMS);
        EXPECT_EQ(versionLs, fixed->dwFileVersionLS);
        EXPECT_EQ(versionMs, fixed->dwProductVersionMS);
        EXPECT_EQ(versionLs, fixed->dwProductVersionLS);
        EXPECT_EQ(b.fileType, fixed->dwFileType);
        EXPECT_EQ(0u, fixed->dwFileFlags & fixed->dwFileFlagsMask) << "a release build, no debug or pre-release flag";

        // The string table named by the translation entry, as Explorer's properties page finds it.
        struct Translation {
            WORD language, codePage;
        }* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                   &length));
        ASSERT_GE(length, sizeof(Translation));
        wchar_t table[16];
        wsprintfW(table, L"%04x%04x", translation->language, translation->codePage);
        EXPECT_EQ(std::wstring(ZOVCP_EXPECTED_VERSION), StringValue(block, table, L"FileVersion"));
        // The product version carries the build id as its build metadata, for Explorer's properties page.
        EXPECT_EQ(std::wstring(ZOVCP_EXPECTED_VERSION) + L"+" + tools::Widen(ZOVCP_BUILD_ID),
                  StringValue(block, table, L"ProductVersion"));
        EXPECT_EQ(tools::Widen(ZOVCP_BUILD_ID), StringValue(block, table, L"BuildId"));
        EXPECT_EQ(std::wstring(ZOVCP_EXPECTED_COPYRIGHT), StringValue(block, table, L"LegalCopyright"));
        EXPECT_EQ(std::wstring(ZOVCP_EXPECTED_PRODUCT), StringValue(block, table, L"ProductName"));
        EXPECT_EQ(std::wstring(ZOVCP_EXPECTED_COMPANY), StringValue(block, table, L"CompanyName"));
        EXPECT_EQ(std::wstring(b.file), StringValue(block, table, L"OriginalFilename"));
        const std::wstring description = StringValue(block, table, L"FileDescription");
        EXPECT_NE(L"(none)", description);
        EXPECT_NE(std::wstring::npos, description.find(L"ZovCP")) << zt::Narrow(description);
    }
}

// "<tool> <version> (<build id>)" on the standard output, exit 0, and nothing else run.
TEST(VersionOption, EveryToolPrintsItsNameVersionAndBuildId) {
    for (const wchar_t* tool : {L"zovcp-setup", L"zovcp-trace", L"zovcp-host", L"zovcp-sim", L"zovcp-soak"}) {
        SCOPED_TRACE(zt::Narrow(tool));
        tools::ToolResult r = tools::RunTool(std::wstring(tool) + L".exe --version");
        EXPECT_EQ(0u, r.code) << r.out << r.err;
        EXPECT_EQ(std::vector<std::string>{zt::Narrow(tool) + " " + zt::Narrow(ZOVCP_EXPECTED_VERSION) + " (" +
                                           ZOVCP_BUILD_ID + ")"},
                  tools::Lines(r.out));
        EXPECT_EQ("", r.err);
    }
}

}  // namespace
