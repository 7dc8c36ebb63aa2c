// Hex dumps of the feature reports sent to and received from the dongle.
#include "dongle/report_dump.h"

#include "trace/trace.h"

namespace {

// The longest text fits 100 characters: the 25-character GetFeature prefix, 8 bytes at three
// characters each and the line break make 50; a continuation takes 1 + 16 * 3 = 49.
enum : int { DUMP_LINE_CAPACITY = 100, DUMP_FIRST_LINE_BYTES = 8, DUMP_CONTINUATION_BYTES = 16 };

void Append(wchar_t* line, int capacity, const wchar_t* text) {
    int used = lstrlenW(line);
    // The count given to lstrcpynW includes the terminator, so text that is too long is cut and
    // the line stays terminated.
    if (used < capacity - 1) lstrcpynW(line + used, text, capacity - used);
}

void AppendHexByte(wchar_t* line, int capacity, BYTE value) {
    int used = lstrlenW(line);
    if (used < capacity - 1) FormatBounded(line + used, capacity - used, L"%02x ", (unsigned)value);
}

}  // namespace

void DumpSetFeature(const BYTE bytes[COMMAND_REPORT_SIZE]) {
    if (!DumpsOn()) return;
    wchar_t line[DUMP_LINE_CAPACITY] = L"ZovCP: HidD_SetFeature: ";
    for (int i = 0; i < COMMAND_REPORT_SIZE; ++i) AppendHexByte(line, DUMP_LINE_CAPACITY, bytes[i]);
    TraceText(line);
}

void DumpGetFeature(const BYTE* bytes, int count) {
    if (!DumpsOn()) return;
    wchar_t line[DUMP_LINE_CAPACITY] = L"ZovCP: HidD_GetFeature:  ";
    int first = count < DUMP_FIRST_LINE_BYTES ? count : DUMP_FIRST_LINE_BYTES;
    for (int i = 0; i < first; ++i) AppendHexByte(line, DUMP_LINE_CAPACITY, bytes[i]);
    Append(line, DUMP_LINE_CAPACITY, L"\n");
    TraceText(line);
    int inLine = 0;
    for (int i = DUMP_FIRST_LINE_BYTES; i < count; ++i) {
        if (inLine == 0) lstrcpyW(line, L" ");
        AppendHexByte(line, DUMP_LINE_CAPACITY, bytes[i]);
        if (++inLine == DUMP_CONTINUATION_BYTES) {
            TraceText(line);
            inLine = 0;
        }
    }
    if (inLine) TraceText(line);
}
