#include "tool_version.h"

#include <vector>

namespace {

std::wstring StringValue(const std::vector<BYTE>& block, const std::wstring& table, const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT length = 0;
    const std::wstring query = L"\\StringFileInfo\\" + table + L"\\" + name;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) || !text || !length)
        return L"";
    std::wstring value(text, length);
    while (!value.empty() && value.back() == 0) value.pop_back();
    return value;
}

}  // namespace

BinaryVersion ReadBinaryVersion(const std::wstring& path) {
    BinaryVersion v;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return v;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return v;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
        return v;
    v.present = true;
    wchar_t number[64];
    wsprintfW(number, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    v.number = number;
    // The string table the translation entry names, as Explorer's properties page finds it.
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
        !translation || length < sizeof(Translation))
        return v;
    wchar_t table[16];
    wsprintfW(table, L"%04x%04x", translation->language, translation->codePage);
    v.text = StringValue(block, table, L"FileVersion");
    v.buildId = StringValue(block, table, L"BuildId");
    v.copyright = StringValue(block, table, L"LegalCopyright");
    return v;
}

std::wstring ToolVersionLine(const wchar_t* tool) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const BinaryVersion v = ReadBinaryVersion(n && n < MAX_PATH ? std::wstring(path, n) : std::wstring());
    if (!v.present) return std::wstring(tool) + L" (no version resource)";
    return std::wstring(tool) + L" " + (v.text.empty() ? v.number : v.text) + L" (" +
           (v.buildId.empty() ? L"no build id" : v.buildId) + L")";
}
