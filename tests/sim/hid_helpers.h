// Small helpers over the real hid.dll and SetupAPI for the simulator's tests.
#pragma once
#include <windows.h>
// hid.dll declarations of the toolchain; they need windows.h first.
extern "C" {
#include <hidsdi.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "harness/sim_ready.h"
#include "zovsim_client.h"

namespace simtest {

// An open HID interface, closed on destruction.
class HidHandle {
public:
    explicit HidHandle(const std::wstring& path, bool overlapped = false);
    ~HidHandle();
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
private:
    HANDLE h_;
};

// HidD_GetFeature into a buffer of `size` bytes with byte 0 = id; empty when the call fails.
std::vector<uint8_t> GetFeature(HANDLE h, uint8_t reportId, size_t size);
// HidD_SetFeature of the bytes given.
bool SetFeature(HANDLE h, const std::vector<uint8_t>& bytes);
// The 4-byte command report 7F opcode 00 argument.
bool SendCommand(HANDLE h, uint8_t opcode, uint8_t argument = 0);

// A whole long answer read chunk by chunk after one request, as the host protocol does it.
struct LongAnswer {
    bool ok = false;
    std::vector<std::vector<uint8_t>> chunks;   // each 28 bytes as read
    std::vector<uint8_t> data;                  // the data bytes of every chunk, in order
};
LongAnswer ReadLongAnswer(HANDLE h, uint8_t opcode, size_t maxChunks = 200);

// HID interface paths present whose device instance id contains the text (case-insensitive).
std::vector<std::wstring> HidPathsWithInstance(const std::wstring& text);
std::wstring InstanceIdOfPath(const std::wstring& path);

std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace simtest
