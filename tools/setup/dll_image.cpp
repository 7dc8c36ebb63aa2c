/*
 * Turns a file into a short description of a PE image: processor, DLL or not, and exported names.
 * The whole file is first loaded into memory, and a bounds-checked reader over that buffer then
 * follows the headers in file order, from the DOS header to the section table. The sections must
 * be collected before the exports are read, because the export directory gives its positions as
 * virtual addresses that only the section table can turn into file offsets. Any step that fails
 * ends the parse with a phrase for the user, and the caller's result is filled in only at the very
 * end.
 */
#include "dll_image.h"

#include <cstring>

namespace {

// ZovCP.dll is about a megabyte; anything far larger is not it, and is not read into memory.
constexpr LONGLONG kLargestImage = 64ll << 20;
// Bounds from the PE format: at most 96 sections; more export names than this is not a module of ours.
constexpr WORD kMostSections = 96;
constexpr DWORD kMostExportNames = 65536;
constexpr size_t kLongestExportName = 512;

// Attributes are queried before opening so that a missing path and a folder each get their own
// phrase instead of a bare error number.
bool ReadWholeFile(const std::wstring& path, std::vector<BYTE>* bytes, std::wstring* problem) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *problem = L"does not exist";
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *problem = L"is a folder, not a DLL";
        return false;
    }
    // Writers are not shared: the open fails while another process has the file open for writing,
    // and nobody can start changing it during the read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = L"cannot be read (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    // Checked before the buffer is sized, so a huge file costs no memory. The limit, 67108864
    // bytes, also keeps the cast of the size to DWORD below from cutting anything off.
    if (ok && size.QuadPart > kLargestImage) {
        *problem = L"is too large to be ZovCP.dll";
        ok = false;
    } else if (ok) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // An empty file counts as read, without calling ReadFile; ReadDllImage then rejects it
        // because no DOS header fits.
        ok = bytes->empty() ||
             (ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) && got == bytes->size());
        if (!ok) *problem = L"cannot be read (error " + std::to_wstring(GetLastError()) + L")";
    } else {
        *problem = L"cannot be read (error " + std::to_wstring(GetLastError()) + L")";
    }
    CloseHandle(file);
    return ok;
}

// The file's bytes with every read checked against its end.
class ImageBytes {
public:
    // Keeps a reference, not a copy, so the vector must outlive this object and must not be
    // resized meanwhile.
    explicit ImageBytes(const std::vector<BYTE>& bytes) : bytes_(bytes) {}

    template <typename T>
    bool Read(size_t offset, T* value) const {
        // Subtracting from the size, rather than adding to the offset, cannot wrap around. With 10
        // bytes, a DWORD at offset 8 is refused, since 10 - 8 = 2 is less than 4.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        // Copied because offsets taken from the file need not be aligned for T.
        std::memcpy(value, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // A NUL-terminated name of at most kLongestExportName bytes that ends inside limit.
    bool ReadName(size_t offset, size_t limit, std::string* name) const {
        // The limit comes from a section header, which may claim more data than the file holds.
        if (limit > bytes_.size()) limit = bytes_.size();
        // The terminator must be among the first 512 bytes, so the longest accepted name has 511
        // characters.
        for (size_t i = offset; i < limit && i - offset < kLongestExportName; ++i) {
            if (bytes_[i] == 0) {
                name->assign(reinterpret_cast<const char*>(bytes_.data() + offset), i - offset);
                return true;
            }
        }
        return false;
    }

private:
    const std::vector<BYTE>& bytes_;
};

struct Section {
    DWORD virtualAddress, rawSize, rawOffset;
};

// Where count bytes at rva lie in the file, if they lie inside one section's stored data.
bool RvaToOffset(const std::vector<Section>& sections, DWORD rva, DWORD count, size_t* offset, size_t* sectionEnd) {
    for (const Section& s : sections) {
        if (rva < s.virtualAddress) continue;
        DWORD into = rva - s.virtualAddress;
        // For a section at address 0x1000 with 0x200 bytes stored at 0x400, rva 0x1010 and count
        // 40 give into = 0x10, offset 0x410 and section end 0x600. An rva of 0x11F0 is refused, as
        // only 16 bytes remain.
        if (into >= s.rawSize || s.rawSize - into < count) continue;
        *offset = static_cast<size_t>(s.rawOffset) + into;
        *sectionEnd = static_cast<size_t>(s.rawOffset) + s.rawSize;
        return true;
    }
    return false;
}

bool ReadExports(const ImageBytes& image, const std::vector<Section>& sections, const IMAGE_DATA_DIRECTORY& directory,
                 std::vector<std::string>* names) {
    if (directory.VirtualAddress == 0 || directory.Size == 0) return true;   // exports nothing
    size_t offset = 0, end = 0;
    IMAGE_EXPORT_DIRECTORY exports;
    if (!RvaToOffset(sections, directory.VirtualAddress, sizeof(exports), &offset, &end) ||
        !image.Read(offset, &exports))
        return false;
    // The cap also keeps the table size computed below from overflowing a DWORD: 65536 names take
    // 262144 bytes.
    if (exports.NumberOfNames > kMostExportNames) return false;
    // A module may export by ordinal only; its name table address is then not looked at.
    if (exports.NumberOfNames == 0) return true;
    size_t table = 0;
    if (!RvaToOffset(sections, exports.AddressOfNames, exports.NumberOfNames * sizeof(DWORD), &table, &end))
        return false;
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        DWORD nameRva = 0;
        if (!image.Read(table + i * sizeof(DWORD), &nameRva)) return false;
        size_t nameOffset = 0, nameEnd = 0;
        std::string name;
        // Only the first byte has to be mapped here, as the length is still unknown; ReadName then
        // searches no further than the end of that section.
        if (!RvaToOffset(sections, nameRva, 1, &nameOffset, &nameEnd) || !image.ReadName(nameOffset, nameEnd, &name))
            return false;
        names->push_back(name);
    }
    return true;
}

}  // namespace

// Exact, case-sensitive comparison, as GetProcAddress does it.
bool DllImage::Exports(const char* name) const {
    for (const std::string& n : exportNames)
        if (n == name) return true;
    return false;
}

bool ReadDllImage(const std::wstring& path, DllImage* result, std::wstring* problem) {
    std::vector<BYTE> bytes;
    if (!ReadWholeFile(path, &bytes, problem)) return false;
    const ImageBytes image(bytes);
    const std::wstring notPe = L"is not a Windows program file (no PE image)";
    const std::wstring damaged = L"is a damaged or cut-off PE image";

    IMAGE_DOS_HEADER dos;
    // e_lfanew is signed; a negative value would become an enormous offset once converted to
    // size_t.
    if (!image.Read(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) {
        *problem = notPe;
        return false;
    }
    const size_t ntOffset = static_cast<size_t>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER header;
    if (!image.Read(ntOffset, &signature) || signature != IMAGE_NT_SIGNATURE) {
        *problem = notPe;
        return false;
    }
    // The PE signature has been seen, so from here on failures are reported as damage and no
    // longer as a foreign file.
    if (!image.Read(ntOffset + sizeof(signature), &header)) {
        *problem = damaged;
        return false;
    }
    DllImage parsed;
    parsed.machine = header.Machine;
    parsed.isDll = (header.Characteristics & IMAGE_FILE_DLL) != 0;

    // The export directory's place in the optional header depends on its kind (PE32 or PE32+).
    const size_t optionalOffset = ntOffset + sizeof(signature) + sizeof(header);
    WORD magic = 0;
    IMAGE_DATA_DIRECTORY exportDirectory = {};
    bool hasDirectory = false;
    if (!image.Read(optionalOffset, &magic)) {
        *problem = damaged;
        return false;
    }
    // The declared size must cover the full structure; otherwise the data directories would be
    // read from bytes that belong to the section table.
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && header.SizeOfOptionalHeader >= sizeof(IMAGE_OPTIONAL_HEADER64)) {
        IMAGE_OPTIONAL_HEADER64 optional;
        if (!image.Read(optionalOffset, &optional)) {
            *problem = damaged;
            return false;
        }
        // The export entry has index 0, so one declared directory is enough. Without it the name
        // list stays empty and the file is still accepted.
        hasDirectory = optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT;
        exportDirectory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    } else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC && header.SizeOfOptionalHeader >= sizeof(IMAGE_OPTIONAL_HEADER32)) {
        IMAGE_OPTIONAL_HEADER32 optional;
        if (!image.Read(optionalOffset, &optional)) {
            *problem = damaged;
            return false;
        }
        hasDirectory = optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT;
        exportDirectory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    } else {
        *problem = damaged;
        return false;
    }

    if (header.NumberOfSections > kMostSections) {
        *problem = damaged;
        return false;
    }
    std::vector<Section> sections;
    // The section table follows the optional header's declared size, not the size of the
    // structure. With the PE signature at 0x80, the optional header starts at 0x98; if it declares
    // 0xF0 bytes, the table starts at 0x188 and its second 40-byte entry at 0x1B0.
    const size_t sectionTable = optionalOffset + header.SizeOfOptionalHeader;
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER s;
        if (!image.Read(sectionTable + i * sizeof(s), &s)) {
            *problem = damaged;
            return false;
        }
        sections.push_back({s.VirtualAddress, s.SizeOfRawData, s.PointerToRawData});
    }
    if (hasDirectory && !ReadExports(image, sections, exportDirectory, &parsed.exportNames)) {
        *problem = damaged + L" (its export table cannot be read)";
        return false;
    }
    *result = parsed;
    return true;
}

std::wstring MachineName(WORD machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return L"x64";
    case IMAGE_FILE_MACHINE_I386: return L"x86";
    case IMAGE_FILE_MACHINE_ARM64: return L"ARM64";
    default: {
        wchar_t text[32];
        // A WORD needs at most four hex digits, so the text is 14 characters, for example "machine
        // 0x01c4", and fits the buffer.
        wsprintfW(text, L"machine 0x%04x", machine);
        return text;
    }
    }
}
