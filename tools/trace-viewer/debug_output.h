// The reader's side of the debug-output buffer (the DBWIN_BUFFER protocol that OutputDebugString writes
// to): a writer waits for DBWIN_BUFFER_READY, puts its process id and text into the shared buffer and
// signals DBWIN_DATA_READY; the reader takes the text and signals the buffer ready again.
#pragma once
#include <windows.h>

#include <string>

class DebugOutputReader {
public:
    ~DebugOutputReader();
    // Creates the buffer and its events. False with *problem when another reader already owns them or
    // they cannot be made.
    bool Open(std::wstring* problem);

    // Waits up to timeoutMs for one text, or for the extra handle (may be null) to be signalled. Returns
    // Text (pid and text filled in; the buffer is handed back to the writers), Signalled or Timeout.
    enum Result { Text, Signalled, Timeout };
    Result Wait(DWORD timeoutMs, HANDLE extra, DWORD* pid, std::string* text);

private:
    void HandBack();
    HANDLE bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr;
    const BYTE* view_ = nullptr;
    DWORD quietSince_ = 0;
};
