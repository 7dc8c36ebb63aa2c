// The tests' debug-output reader (tests/harness/trace_capture.cpp) against writers that take its protocol
// step by step: a writer that holds the buffer is never given a second one (the next writer would overwrite
// its text before it is stored), and a buffer signal that went missing is given again in good time.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness/test_support.h"
#include "harness/trace_capture.h"

namespace {

// The objects a writer uses, by name as OutputDebugString uses them (the mutex is made by its first user).
class HandWriter {
public:
    HandWriter() {
        mutex_ = CreateMutexW(nullptr, FALSE, L"DBWinMutex");
        bufferReady_ = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"DBWIN_BUFFER_READY");
        dataReady_ = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"DBWIN_DATA_READY");
        mapping_ = OpenFileMappingW(FILE_MAP_WRITE, FALSE, L"DBWIN_BUFFER");
        if (mapping_) view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
    }
    ~HandWriter() {
        if (view_) UnmapViewOfFile(view_);
        for (HANDLE h : {mutex_, bufferReady_, dataReady_, mapping_})
            if (h) CloseHandle(h);
    }
    bool ok() const { return mutex_ && bufferReady_ && dataReady_ && view_; }
    HANDLE mutex() const { return mutex_; }
    HANDLE bufferReady() const { return bufferReady_; }
    // The buffer is this writer's: its text, then the data signal.
    void Write(const std::string& text) {
        DWORD pid = GetCurrentProcessId();
        std::memcpy(view_, &pid, sizeof pid);
        std::memcpy(view_ + sizeof pid, text.c_str(), text.size() + 1);
        SetEvent(dataReady_);
    }

private:
    HANDLE mutex_ = nullptr, bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr;
    char* view_ = nullptr;
};

// The capture looks for a lost buffer signal after each second without text.
constexpr DWORD kQuietPeriodMs = 1000;

TEST(TraceCaptureProtocol, AWriterHoldingTheBufferPastAQuietPeriodGetsNoSecondOne) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    HandWriter writer;
    ASSERT_TRUE(writer.ok());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writer.mutex(), 5000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writer.bufferReady(), 5000)) << "the capture never offered the buffer";
    // Held through more than a quiet period: a second signal meanwhile would give the buffer to the next
    // writer while this one's text is still in it. (The wait is the capture's own period, not a guess.)
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(writer.bufferReady(), kQuietPeriodMs + 500))
        << "the buffer was signalled again while a writer held it";
    writer.Write("held past a quiet period\n");
    ReleaseMutex(writer.mutex());
    EXPECT_TRUE(trace.Arrives("held past a quiet period"));
}

DWORD WINAPI WriteOneLine(LPVOID) {
    OutputDebugStringA("after a lost signal\n");
    return 0;
}

TEST(TraceCaptureProtocol, ABufferSignalThatWentMissingIsGivenAgainWithinSeconds) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    HandWriter thief;
    ASSERT_TRUE(thief.ok());
    // The signal goes missing: taken by someone who never writes (a reader or writer that ended holding it).
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thief.bufferReady(), 5000));
    DWORD start = GetTickCount();
    HANDLE writer = CreateThread(nullptr, 0, WriteOneLine, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, writer);
    // Without the capture's help the writer would wait out the system's ten seconds.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writer, 4 * kQuietPeriodMs + 1000)) << "the writer was left waiting";
    DWORD took = GetTickCount() - start;
    WaitForSingleObject(writer, 10000);
    CloseHandle(writer);
    EXPECT_TRUE(trace.Arrives("after a lost signal")) << "written after " << took << " ms";
    std::printf("a writer after a lost buffer signal waited %lu ms\n", took);
}

}  // namespace
