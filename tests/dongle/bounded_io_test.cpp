// The bounded-I/O record that the HID requests, the monitor's read and the service pipe share: an operation
// that ends in time gives its outcome; one the caller gives up on keeps its buffer and handle until it ends,
// and is counted meanwhile; a cancel ends it where the platform can. Real overlapped reads on a named pipe,
// whose other end the test writes when it chooses.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "bounded_io.h"
#include "harness/test_support.h"

namespace {

// A message pipe with both ends open for overlapped I/O; the test reads on one end and writes the other.
class PipePair {
public:
    PipePair() {
        static LONG serial = 0;
        std::wstring name = L"\\\\.\\pipe\\zovcp-bounded-io-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(InterlockedIncrement(&serial));
        reader_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 256, 256, 0, nullptr);
        writer_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~PipePair() {
        CloseReader();
        if (writer_ != INVALID_HANDLE_VALUE) CloseHandle(writer_);
    }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    bool ok() const { return reader_ != INVALID_HANDLE_VALUE && writer_ != INVALID_HANDLE_VALUE; }
    HANDLE reader() const { return reader_; }
    void CloseReader() {
        if (reader_ != INVALID_HANDLE_VALUE) CloseHandle(reader_);
        reader_ = INVALID_HANDLE_VALUE;
    }
    // Writes the text as one message and waits for the write to finish.
    bool Write(const char* text) {
        OVERLAPPED o = {};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        BOOL ok = WriteFile(writer_, text, static_cast<DWORD>(std::strlen(text)), nullptr, &o);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(writer_, &o, &done, TRUE);
        CloseHandle(o.hEvent);
        return ok != FALSE;
    }

private:
    HANDLE reader_ = INVALID_HANDLE_VALUE;
    HANDLE writer_ = INVALID_HANDLE_VALUE;
};

BOOL CallRead(BoundedIo* io) { return ReadFile(io->handle, io->buffer, io->length, nullptr, &io->overlapped); }

// A call without an overlapped form: blocks until the event in its context is set.
BOOL CallWaitForContext(BoundedIo* io) {
    if (WaitForSingleObject(static_cast<HANDLE>(io->context), 10000) != WAIT_OBJECT_0) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    std::memcpy(io->buffer, "done", 4);
    return TRUE;
}

BOOL CallFailsAtOnce(BoundedIo*) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

TEST(BoundedIo, AReadThatEndsInTimeGivesItsDataAndLeavesNothingKept) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    const LONG keptBefore = KeptBoundedIoCount();
    volatile LONG abandoned = 0;
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 16, &abandoned);
    ASSERT_NE(nullptr, io);
    ASSERT_TRUE(StartOverlapped(io, CallRead));
    ASSERT_TRUE(pipe.Write("hello"));
    ASSERT_EQ(BOUNDED_IO_ENDED, WaitBoundedIo(io, 5000));
    EXPECT_TRUE(io->result);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), io->error);
    EXPECT_EQ(5u, io->transferred);
    EXPECT_EQ(0, std::memcmp(io->buffer, "hello", 5));
    EndBoundedIo(io);
    EXPECT_EQ(0, abandoned);
    EXPECT_EQ(keptBefore, KeptBoundedIoCount());
}

TEST(BoundedIo, AnAbandonedReadKeepsItsBufferAndHandleUntilItEndsLater) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    const LONG keptBefore = KeptBoundedIoCount();
    volatile LONG abandoned = 0;
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 16, &abandoned);
    ASSERT_NE(nullptr, io);
    ASSERT_TRUE(StartOverlapped(io, CallRead));
    // Nothing written: the wait runs out (its limit is the behaviour checked).
    EXPECT_EQ(BOUNDED_IO_TIMED_OUT, WaitBoundedIo(io, 100));
    EndBoundedIo(io);
    EXPECT_EQ(1, abandoned);
    EXPECT_EQ(keptBefore + 1, KeptBoundedIoCount());
    // The caller's handle goes; the record's own duplicate keeps the read alive, and its buffer stays the
    // record's: the late data lands there, not in freed memory.
    pipe.CloseReader();
    ASSERT_TRUE(pipe.Write("late"));
    EXPECT_TRUE(zt::WaitUntil([&] { return KeptBoundedIoCount() == keptBefore; }, 5000))
        << "the ended read was never let go";
    EXPECT_EQ(0, abandoned);
}

TEST(BoundedIo, ACancelledReadEndsAsAborted) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    const LONG keptBefore = KeptBoundedIoCount();
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 16);
    ASSERT_NE(nullptr, io);
    ASSERT_TRUE(StartOverlapped(io, CallRead));
    EXPECT_EQ(BOUNDED_IO_TIMED_OUT, WaitBoundedIo(io, 50));
    CancelBoundedIo(io);
    ASSERT_EQ(BOUNDED_IO_ENDED, WaitBoundedIo(io, 5000));
    EXPECT_FALSE(io->result);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), io->error);
    EndBoundedIo(io);
    EXPECT_EQ(keptBefore, KeptBoundedIoCount());
}

TEST(BoundedIo, AWaitEndsWhenItsWakeHandleIsSignalled) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    HANDLE wake = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 16);
    ASSERT_NE(nullptr, io);
    ASSERT_TRUE(StartOverlapped(io, CallRead));
    EXPECT_EQ(BOUNDED_IO_WOKEN, WaitBoundedIo(io, INFINITE, wake));
    CancelBoundedIo(io);
    EXPECT_EQ(BOUNDED_IO_ENDED, WaitBoundedIo(io, 5000));
    EndBoundedIo(io);
    CloseHandle(wake);
}

TEST(BoundedIo, ACallOnAThreadIsAbandonedAndLetGoWhenItReturns) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    const LONG keptBefore = KeptBoundedIoCount();
    volatile LONG abandoned = 0;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 8, &abandoned);
    ASSERT_NE(nullptr, io);
    io->context = release;
    ASSERT_TRUE(StartOnThread(io, CallWaitForContext));
    EXPECT_EQ(BOUNDED_IO_TIMED_OUT, WaitBoundedIo(io, 100));
    EndBoundedIo(io);
    EXPECT_EQ(1, abandoned);
    EXPECT_EQ(keptBefore + 1, KeptBoundedIoCount());
    SetEvent(release);
    EXPECT_TRUE(zt::WaitUntil([&] { return abandoned == 0 && KeptBoundedIoCount() == keptBefore; }, 5000))
        << "the thread's record was not let go when its call returned";
    CloseHandle(release);
}

TEST(BoundedIo, ACallOnAThreadGivesItsResultOrItsError) {
    PipePair pipe;
    ASSERT_TRUE(pipe.ok());
    HANDLE release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BoundedIo* io = BeginBoundedIo(pipe.reader(), 8);
    ASSERT_NE(nullptr, io);
    io->context = release;
    ASSERT_TRUE(StartOnThread(io, CallWaitForContext));
    ASSERT_EQ(BOUNDED_IO_ENDED, WaitBoundedIo(io, 5000));
    EXPECT_TRUE(io->result);
    EXPECT_EQ(0, std::memcmp(io->buffer, "done", 4));
    EndBoundedIo(io);

    io = BeginBoundedIo(pipe.reader(), 8);
    ASSERT_NE(nullptr, io);
    ASSERT_TRUE(StartOnThread(io, CallFailsAtOnce));
    ASSERT_EQ(BOUNDED_IO_ENDED, WaitBoundedIo(io, 5000));
    EXPECT_FALSE(io->result);
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), io->error);
    EndBoundedIo(io);
    CloseHandle(release);
}

TEST(BoundedIo, ARecordForABadHandleIsRefused) {
    EXPECT_EQ(nullptr, BeginBoundedIo(INVALID_HANDLE_VALUE, 8));
    EXPECT_EQ(nullptr, BeginBoundedIo(nullptr, 8));
}

}  // namespace
