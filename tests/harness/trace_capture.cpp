#include "harness/trace_capture.h"

#include <cstring>

namespace {
constexpr DWORD kBufferSize = 4096;
constexpr DWORD kIdleResignalMs = 1000;
bool (*moduleFlush)() = nullptr;
}

void TraceCapture::SetModuleFlush(bool (*flush)()) { moduleFlush = flush; }

void TraceCapture::FlushModule() {
    if (moduleFlush) moduleFlush();
}

TraceCapture::TraceCapture(TraceStall stall, DWORD delayPerTextMs) : stall_(stall), delayPerTextMs_(delayPerTextMs) {
    bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER");
    if (mapping_) view_ = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0);
    // Every writer holds this mutex from before it waits for the buffer until after it has signalled its data.
    writers_ = CreateMutexW(nullptr, FALSE, L"DBWinMutex");
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventW(nullptr, TRUE, stall == TraceStall::None, nullptr);
    ok_ = bufferReady_ && dataReady_ && view_ && writers_ && stop_ && release_;
    if (ok_) reader_ = std::thread([this] { Run(); });
}

TraceCapture::~TraceCapture() {
    if (stop_) SetEvent(stop_);
    if (reader_.joinable()) reader_.join();
    if (view_) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, bufferReady_, dataReady_, writers_, stop_, release_})
        if (h) CloseHandle(h);
}

// The events are shared by every reader of the prefix's debug output (two captures in one process, a reader
// in another that ended while it held the buffer): a buffer-ready signal can be lost between them, and then
// every writer waits ten seconds per line. Giving the signal again is safe only while no writer has taken
// it and not yet signalled its data (a second signal would let the next writer overwrite the text before it
// is stored): with the writers' mutex free no writer is there, and none can start while we hold it; a writer
// that holds the mutex through two whole quiet periods without its data coming waits for a lost signal.
//
// A writer that signals its data just as a quiet period ends has already let go of the mutex when this
// looks, while its text still waits in the buffer: the data signal, not the free mutex, says so then. That
// text is taken by the loop first; a buffer signal now would let the next writer overwrite it.
void TraceCapture::ResignalIfLost(int& heldPeriods) {
    DWORD r = WaitForSingleObject(writers_, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        if (WaitForSingleObject(dataReady_, 0) == WAIT_OBJECT_0) SetEvent(dataReady_);   // for the loop
        else SetEvent(bufferReady_);
        ReleaseMutex(writers_);
        heldPeriods = 0;
    } else if (++heldPeriods >= 3) {
        SetEvent(bufferReady_);
        heldPeriods = 0;
    }
}

void TraceCapture::Release() {
    if (release_) SetEvent(release_);
}

void TraceCapture::Run() {
    // A stalled reader: no writer gets through until Release.
    if (stall_ == TraceStall::HoldsTheMutex) {
        WaitForSingleObject(writers_, INFINITE);
        InterlockedExchange(&mutexHeld_, 1);
    }
    HANDLE released[2] = {release_, stop_};
    WaitForMultipleObjects(2, released, FALSE, INFINITE);
    if (stall_ == TraceStall::HoldsTheMutex) {
        InterlockedExchange(&mutexHeld_, 0);
        ReleaseMutex(writers_);
    }
    HANDLE waits[2] = {dataReady_, stop_};
    int heldPeriods = 0;
    SetEvent(bufferReady_);
    for (;;) {
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, kIdleResignalMs);
        if (w == WAIT_TIMEOUT) {
            ResignalIfLost(heldPeriods);
            continue;
        }
        if (w != WAIT_OBJECT_0) break;
        heldPeriods = 0;
        const char* base = static_cast<const char*>(view_);
        TraceChunk chunk;
        std::memcpy(&chunk.pid, base, sizeof(DWORD));
        const char* text = base + sizeof(DWORD);
        chunk.text.assign(text, strnlen(text, kBufferSize - sizeof(DWORD)));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back(std::move(chunk));
        }
        InterlockedIncrement(&generation_);
        if (delayPerTextMs_) Sleep(delayPerTextMs_);
        SetEvent(bufferReady_);   // stored: the next writer may have the buffer
    }
}

// The module's own writer first hands over what its callers queued (SetModuleFlush). A writer's
// OutputDebugString returns once its text is in the shared buffer, which may be before the reader
// has stored it; the reader hands the buffer back only after storing, so holding the buffer for a moment
// proves that every text written so far is stored. Bounded, in case a writer died holding the buffer.
void TraceCapture::CatchUp() const {
    if (ok_) FlushModule();
    if (ok_ && WaitForSingleObject(bufferReady_, 1000) == WAIT_OBJECT_0) SetEvent(bufferReady_);
}

std::vector<TraceChunk> TraceCapture::Chunks() const {
    CatchUp();
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

std::vector<std::string> TraceCapture::Texts() const {
    std::vector<std::string> out;
    for (auto& c : Chunks()) out.push_back(c.text);
    return out;
}

std::vector<std::string> TraceCapture::OwnTexts() const {
    std::vector<std::string> out;
    DWORD self = GetCurrentProcessId();
    for (auto& c : Chunks())
        if (c.pid == self) out.push_back(c.text);
    return out;
}

void TraceCapture::Clear() {
    CatchUp();
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.clear();
}

bool TraceCapture::Contains(const std::string& text) const {
    for (auto& c : Chunks())
        if (c.text.find(text) != std::string::npos) return true;
    return false;
}

bool TraceCapture::WaitFor(const std::string& text, DWORD timeoutMs) const {
    DWORD start = GetTickCount();
    for (;;) {
        if (Contains(text)) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(10);
    }
}

::testing::AssertionResult TraceCapture::Arrives(const std::string& text, DWORD timeoutMs) const {
    if (WaitFor(text, timeoutMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no trace line with \"" << text << "\" within " << timeoutMs
                                         << " ms; arrived: " << Joined();
}

void TraceCapture::Settle(DWORD quietMs) const {
    LONG last = generation_;
    DWORD quietSince = GetTickCount();
    DWORD start = quietSince;
    while (GetTickCount() - quietSince < quietMs && GetTickCount() - start < 10000) {
        Sleep(10);
        if (generation_ != last) {
            last = generation_;
            quietSince = GetTickCount();
        }
    }
}

size_t TraceCapture::Count(const std::string& exactText) const {
    size_t n = 0;
    for (auto& c : Chunks())
        if (c.text == exactText) ++n;
    return n;
}

std::string TraceCapture::Joined() const {
    std::string all;
    for (auto& c : Chunks()) {
        all += c.text;
        if (all.empty() || all.back() != '\n') all += "|";
    }
    return all;
}
