// The trace file: %ProgramData%\Kestlor\ZovCP\Logs\zovcp-<process>.log, for the logon screen, where no
// debug-output reader runs. Used by the trace writer's thread only (trace_writer.cpp).
#pragma once
#include <windows.h>

// Each file is cut at this size: the full one becomes zovcp-<process>.1.log (replacing the one before).
enum : DWORD { TRACE_FILE_LIMIT_BYTES = 1024 * 1024 };

// Appends the lines of one trace text, each stamped like zovcp-trace's lines ("2025-01-31 13:04:05.678
// [4312 LogonUI.exe] text"), in UTF-8 with CRLF. Opens the file on first need, after checking its folder:
// neither the folder nor the file may be a link, and only administrators, SYSTEM and the installer may
// change the folder. A refused or failed file drops the text; the reason is said once per process, in the
// debug output (TakeTraceFileNotice). False when the text was dropped.
bool WriteTraceFileText(const SYSTEMTIME& time, const wchar_t* text);

// The line that says why the file was refused, once, for the writer to write to the debug output in the same
// batch (whatever the debug-output level says: it is the only way to learn why there is no file); else null.
const wchar_t* TakeTraceFileNotice();

// Closes the file and its folder (the writer leaves; the next writer checks them again).
void CloseTraceFile();
