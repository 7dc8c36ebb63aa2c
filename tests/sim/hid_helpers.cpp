/*
 * Opens HID interfaces, moves feature reports through hid.dll and looks up paths in the
 * simulator's interface list. A long answer combines the report calls: one command goes out
 * through SendCommand and SetFeature, then GetFeature repeats until a chunk comes without the more
 * bit. Failures are returned as an empty vector, false or an unset ok, so callers have to check.
 */
#include "hid_helpers.h"

#include <setupapi.h>

#include <algorithm>
#include <cwctype>

namespace simtest {

HidHandle::HidHandle(const std::wstring& path, bool overlapped)
    : h_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr)) {}

HidHandle::~HidHandle() {
    if (ok()) CloseHandle(h_);
}

std::vector<uint8_t> GetFeature(HANDLE h, uint8_t reportId, size_t size) {
    std::vector<uint8_t> buf(size, 0);
    // Byte 0 selects the report, so size must be at least 1.
    buf[0] = reportId;
    if (!HidD_GetFeature(h, buf.data(), static_cast<ULONG>(buf.size()))) return {};
    return buf;
}

bool SetFeature(HANDLE h, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy(bytes);
    return HidD_SetFeature(h, copy.data(), static_cast<ULONG>(copy.size())) != FALSE;
}

bool SendCommand(HANDLE h, uint8_t opcode, uint8_t argument) {
    return SetFeature(h, {zovsim::kCommandReportId, opcode, 0, argument});
}

LongAnswer ReadLongAnswer(HANDLE h, uint8_t opcode, size_t maxChunks) {
    LongAnswer a;
    if (!SendCommand(h, opcode)) return a;
    for (size_t i = 0; i < maxChunks; ++i) {
        std::vector<uint8_t> chunk = GetFeature(h, zovsim::kLongReportId, 28);
        if (chunk.empty()) return a;
        a.chunks.push_back(chunk);
        // Clearing the more bit leaves the count of data bytes. The loop below also stops at the
        // chunk's end, so a count above 23 (28 less the 5 header bytes) reads nothing past it.
        size_t count = chunk[4] & ~zovsim::kLongMoreBit & 0xFF;
        for (size_t k = 0; k < count && 5 + k < chunk.size(); ++k) a.data.push_back(chunk[5 + k]);
        if (!(chunk[4] & zovsim::kLongMoreBit)) {
            a.ok = true;
            return a;
        }
    }
    // The limit ran out with the more bit still set: ok stays false although data holds what was
    // read.
    return a;
}

static std::wstring Lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

std::vector<std::wstring> HidPathsWithInstance(const std::wstring& text) {
    std::vector<std::wstring> out;
    const std::wstring needle = Lower(text);
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces())
        if (Lower(i.instanceId).find(needle) != std::wstring::npos) out.push_back(i.path);
    return out;
}

std::wstring InstanceIdOfPath(const std::wstring& path) {
    std::wstring found;
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces())
        if (Lower(i.path) == Lower(path)) found = i.instanceId;
    return found;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Two digits, a blank and the terminator fill these four bytes exactly.
    char b[4];
    for (uint8_t v : bytes) {
        wsprintfA(b, "%02x ", v);
        out += b;
    }
    return out;
}

}  // namespace simtest
