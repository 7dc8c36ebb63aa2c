// A zip file of stored (uncompressed) entries, which every Windows opens in Explorer and every unzip reads:
// local headers as the entries are added, the central directory and its end record at Finish.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

class ZipWriter {
public:
    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates the file (never replacing one). False with the system's error in *error.
    bool Create(const std::wstring& path, DWORD* error);
    // Adds one entry named name (ASCII, "/" between folders) holding the bytes.
    bool Add(const std::string& name, const std::string& bytes);
    // Writes the central directory and closes the file; false when any write failed.
    bool Finish();
    DWORD error() const { return error_; }

private:
    struct Entry {
        std::string name;
        DWORD crc, size, offset;
        WORD time, date;
    };
    bool Write(const void* data, DWORD size);
    HANDLE file_ = INVALID_HANDLE_VALUE;
    DWORD offset_ = 0;
    DWORD error_ = ERROR_SUCCESS;
    std::vector<Entry> entries_;
};
