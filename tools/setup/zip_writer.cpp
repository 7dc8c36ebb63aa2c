#include "zip_writer.h"

namespace {

DWORD Crc32(const std::string& bytes) {
    static DWORD table[256];
    static bool ready = false;
    if (!ready) {
        for (DWORD i = 0; i < 256; ++i) {
            DWORD c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    DWORD crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void Put16(std::string& out, WORD v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, DWORD v) {
    Put16(out, static_cast<WORD>(v & 0xFFFF));
    Put16(out, static_cast<WORD>(v >> 16));
}

constexpr WORD kVersion = 20;          // 2.0: stored entries and folders
constexpr WORD kUtf8Names = 0x0800;    // general purpose flag 11: names are UTF-8 (ASCII here)

}  // namespace

ZipWriter::~ZipWriter() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool ZipWriter::Create(const std::wstring& path, DWORD* error) {
    file_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    return true;
}

bool ZipWriter::Write(const void* data, DWORD size) {
    if (error_ != ERROR_SUCCESS) return false;
    DWORD written = 0;
    if (!WriteFile(file_, data, size, &written, nullptr) || written != size) {
        error_ = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        return false;
    }
    offset_ += size;
    return true;
}

bool ZipWriter::Add(const std::string& name, const std::string& bytes) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    Entry e;
    e.name = name;
    e.crc = Crc32(bytes);
    e.size = static_cast<DWORD>(bytes.size());
    e.offset = offset_;
    e.time = static_cast<WORD>((now.wHour << 11) | (now.wMinute << 5) | (now.wSecond / 2));
    e.date = static_cast<WORD>(((now.wYear - 1980) << 9) | (now.wMonth << 5) | now.wDay);
    std::string header;
    Put32(header, 0x04034b50);
    Put16(header, kVersion);
    Put16(header, kUtf8Names);
    Put16(header, 0);   // stored
    Put16(header, e.time);
    Put16(header, e.date);
    Put32(header, e.crc);
    Put32(header, e.size);
    Put32(header, e.size);
    Put16(header, static_cast<WORD>(name.size()));
    Put16(header, 0);
    header += name;
    if (!Write(header.data(), static_cast<DWORD>(header.size())) ||
        !Write(bytes.data(), static_cast<DWORD>(bytes.size())))
        return false;
    entries_.push_back(e);
    return true;
}

bool ZipWriter::Finish() {
    const DWORD start = offset_;
    std::string directory;
    for (const Entry& e : entries_) {
        Put32(directory, 0x02014b50);
        Put16(directory, kVersion);   // made by: MS-DOS attributes
        Put16(directory, kVersion);
        Put16(directory, kUtf8Names);
        Put16(directory, 0);
        Put16(directory, e.time);
        Put16(directory, e.date);
        Put32(directory, e.crc);
        Put32(directory, e.size);
        Put32(directory, e.size);
        Put16(directory, static_cast<WORD>(e.name.size()));
        Put16(directory, 0);   // extra
        Put16(directory, 0);   // comment
        Put16(directory, 0);   // disk
        Put16(directory, 0);   // internal attributes
        Put32(directory, 0);   // external attributes
        Put32(directory, e.offset);
        directory += e.name;
    }
    const DWORD size = static_cast<DWORD>(directory.size());
    Put32(directory, 0x06054b50);
    Put16(directory, 0);   // this disk
    Put16(directory, 0);   // the directory's disk
    Put16(directory, static_cast<WORD>(entries_.size()));
    Put16(directory, static_cast<WORD>(entries_.size()));
    Put32(directory, size);
    Put32(directory, start);
    Put16(directory, 0);   // comment
    bool ok = Write(directory.data(), static_cast<DWORD>(directory.size()));
    if (!FlushFileBuffers(file_) && ok) {
        error_ = GetLastError();
        ok = false;
    }
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return ok;
}
