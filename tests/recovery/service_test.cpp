// The service commands on the real named pipe, against the service stand-in (nambrel-standin.exe, another
// process): what each request holds, the mutex around it, every way the service can misbehave with the
// caller back within its budget, and which ends of a recovery send them. The identity level the pipe is
// opened with is checked by identification_check.sh.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service_standin.h"
#include "sim_recovery.h"
#include "trace/trace.h"

namespace {

using svc::ServiceStandin;

// The whole call's budget, and what a loaded test machine may add to it.
const DWORD kBudgetMs = 3000;
const DWORD kSlackMs = 700;
// What the window thread gives a command of its own.
const DWORD kWindowBudgetMs = WINDOW_SERVICE_BUDGET_MS;

// Trace lines of this process with the level on, read from the real debugger output.
class ServiceMessage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(trace.ok());
        processTraceLevel = TRACE_LINES;
    }
    TraceCapture trace;
};

DWORD TimedSend(DWORD code, int* result) {
    DWORD start = GetTickCount();
    *result = SendServiceMessage(code);
    return GetTickCount() - start;
}

TEST_F(ServiceMessage, EachCommandIsOneEightyByteRequestTracedByItsName) {
    struct Case { DWORD code; unsigned byte; const char* line; };
    const Case cases[] = {
        {SERVICE_STOP, 183, "ZovCP: Sending Nambrel message: 183 (Stop)\n"},
        {SERVICE_GO, 185, "ZovCP: Sending Nambrel message: 185 (Go)\n"},
        {7, 7, "ZovCP: Sending Nambrel message: 7 (Go)\n"},
        // Only the low byte goes on the pipe, but the name follows the whole code.
        {0x1B7, 183, "ZovCP: Sending Nambrel message: 439 (Go)\n"},
    };
    ServiceStandin service(L"answer");
    ASSERT_TRUE(service.ok());
    for (const Case& c : cases) EXPECT_EQ(1, SendServiceMessage(c.code)) << c.code;

    std::vector<svc::Request> requests = service.Requests();
    ASSERT_EQ(4u, requests.size());
    // Traced on this thread while it sent: the capture has the lines already.
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(i + 1, requests[i].order);
        EXPECT_EQ(cases[i].byte, requests[i].code);
        EXPECT_EQ(80u, requests[i].length);
        EXPECT_EQ(1u, trace.Count(cases[i].line));
    }
}

TEST_F(ServiceMessage, MutexIsOwnedDuringTheCallAndGoneAfterIt) {
    ServiceStandin service(L"answer");
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(1, SendServiceMessage(SERVICE_STOP));
    std::vector<svc::Request> requests = service.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("owned", requests[0].mutex) << "another process saw the mutex unowned or missing during the call";

    HANDLE after = OpenMutexW(SYNCHRONIZE, FALSE, L"BtDevAdded");
    EXPECT_EQ(nullptr, after) << "the module still holds the mutex after the call";
    if (after) CloseHandle(after);
}

TEST_F(ServiceMessage, MutexThatAlreadyExistsIsNotWaitedForAndStaysItsOwners) {
    ServiceStandin service(L"answer");
    ASSERT_TRUE(service.ok());
    HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = nullptr;
    std::thread owner([&] {
        mutex = CreateMutexW(nullptr, TRUE, L"BtDevAdded");
        SetEvent(owned);
        WaitForSingleObject(release, 10000);
        ReleaseMutex(mutex);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owned, 5000));
    ASSERT_NE(nullptr, mutex);

    int result = 0;
    DWORD ms = TimedSend(SERVICE_GO, &result);
    EXPECT_EQ(1, result);
    EXPECT_LT(ms, 1000u) << "the module waited for someone else's mutex";
    ASSERT_EQ(1u, service.Requests().size());
    EXPECT_EQ("owned", service.Requests()[0].mutex);
    // Still the other thread's: the module neither took it nor released it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0));

    SetEvent(release);
    owner.join();
    CloseHandle(mutex);
    CloseHandle(owned);
    CloseHandle(release);
}

// Every way the service can fail the caller; two calls each, so that a timed-out call is seen to leave
// nothing behind that holds up the next one.
TEST_F(ServiceMessage, EveryFaultOfTheServiceReturnsWithinTheBudget) {
    struct Case {
        const wchar_t* mode;
        int result;           // of each call
        size_t recorded;      // requests the service saw after both calls
        DWORD atLeastMs;      // each call took at least...
        DWORD atMostMs;       // ...and at most
        bool timedOut;        // one time-out line per call
    };
    const Case cases[] = {
        {L"absent", 0, 0, 0, 500, false},
        {L"busy", 0, 0, kBudgetMs - 100, kBudgetMs + kSlackMs, true},
        {L"silent", 0, 2, kBudgetMs - 100, kBudgetMs + kSlackMs, true},
        {L"late 5000", 0, 2, kBudgetMs - 100, kBudgetMs + kSlackMs, true},
        {L"late 1000", 1, 2, 900, kBudgetMs, false},
        {L"junk", 1, 2, 0, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.mode));
        ServiceStandin service(c.mode);
        ASSERT_TRUE(service.ok());
        trace.Clear();
        for (DWORD code : {SERVICE_STOP, SERVICE_GO}) {
            int result = -1;
            DWORD ms = TimedSend(code, &result);
            EXPECT_EQ(c.result, result) << code;
            EXPECT_GE(ms, c.atLeastMs) << code;
            EXPECT_LE(ms, c.atMostMs) << code;
        }
        // Traced on this thread while it sent: the capture has the lines already.
        size_t timeOuts = 0;
        for (const std::string& text : trace.OwnTexts())
            if (text.find("ZovCP: Nambrel message timed out after 3000 ms") == 0) ++timeOuts;
        EXPECT_EQ(c.timedOut ? 2u : 0u, timeOuts);
        EXPECT_EQ(c.recorded, service.Requests().size());
        if (c.recorded == 2) {
            EXPECT_EQ("183 185", service.Codes());
        }
    }
}

TEST_F(ServiceMessage, BusyPipeIsWaitedForWithinTheBudget) {
    ServiceStandin service(L"busy 1000");
    ASSERT_TRUE(service.ok());
    int result = 0;
    DWORD ms = TimedSend(SERVICE_STOP, &result);
    EXPECT_EQ(1, result);
    EXPECT_GE(ms, 800u) << "sent before the busy instance was free?";
    EXPECT_LE(ms, kBudgetMs);
    EXPECT_EQ("183", service.Codes());
}

// Stop runs on the host's thread while the window thread may still be sending: the later command must not
// overtake the earlier one on its way to a busy service.
TEST_F(ServiceMessage, GoSentWhileAStopWaitsForTheServiceArrivesAfterIt) {
    ServiceStandin service(L"busy 1000");
    ASSERT_TRUE(service.ok());
    int stopResult = 0;
    std::thread stopper([&] { stopResult = SendServiceMessage(SERVICE_STOP); });
    // The STOP is under way once its sender owns the module's mutex (it holds it for the whole call).
    EXPECT_TRUE(zt::WaitUntilReached("the STOP's sender owns the mutex", [] { return zt::MutexHeldByAnotherThread(L"BtDevAdded"); }));
    int goResult = SendServiceMessage(SERVICE_GO);
    stopper.join();
    EXPECT_EQ(1, stopResult);
    EXPECT_EQ(1, goResult);
    EXPECT_EQ("183 185", service.Codes());
}

// A recovery against the simulated dongle with the stand-in answering.
class ServiceRecovery : public rt::SimRecovery {
protected:
    void SetUp() override {
        rt::SimRecovery::SetUp();
        if (HasFatalFailure()) return;
        service = std::make_unique<ServiceStandin>(L"answer");
        ASSERT_TRUE(service->ok());
    }
    void TearDown() override {
        rt::SimRecovery::TearDown();
        service.reset();
    }
    // Watching the dongle again: the monitor's handle is open, so the next press reaches it at once.
    void WaitUntilWatchingAgain() {
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    }
    std::unique_ptr<ServiceStandin> service;
};

TEST_F(ServiceRecovery, TwoRecoveriesInARowSendStopGoStopGo) {
    // The first with a mouse connected: Cancel leads to the installing view, whose close watches again.
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    FindAndConnect(zovsim::Kind::Mouse, "Zov Travel Mouse", rt::kMouseAddress);
    ASSERT_EQ(1u, w->processor().mouseConnected);
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    ASSERT_EQ(1u, w->processor().installing);
    EXPECT_EQ("183 185", service->Codes());
    ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
    WaitUntilWatchingAgain();
    if (HasFatalFailure()) return;
    EXPECT_EQ("183 185", service->Codes()) << "closing the installing view resumes nothing again";

    // The second with nothing found: Cancel hides the window at once.
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ("183 185 183 185", service->Codes());
    w.reset();
    EXPECT_EQ("183 185 183 185", service->Codes());
}

// The host stops the button processor just as the search starts. Either the stop comes first and the search
// never starts (nothing sent), or the window thread pauses the service, possibly after the stop looked at the
// flag, and then it must still be resumed once that thread has left: never a STOP without its GO.
TEST_F(ServiceRecovery, StopJustAsTheSearchStartsStillResumesTheService) {
    ASSERT_TRUE(PressDongleButton());
    // Not waited for: the window thread handles it while the stop is already under way.
    ASSERT_TRUE(PostMessageW(w->window(), WM_TIMER, TIMER_RECOVERY_START, 0));
    w.reset();
    const std::string codes = service->Codes();
    EXPECT_TRUE(codes.empty() || codes == "183 185") << codes;
}

// The same with a service that never answers, the window thread already inside its STOP: the stop gives up
// on that thread and keeps its button processor, and the service is still resumed.
TEST_F(ServiceRecovery, StopThatGivesUpOnTheWindowThreadStillGetsTheServiceResumed) {
    service = std::make_unique<ServiceStandin>(L"silent");
    ASSERT_TRUE(service->ok());
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(PostMessageW(w->window(), WM_TIMER, TIMER_RECOVERY_START, 0));
    ASSERT_TRUE(service->WaitForCount(1, 5000)) << "the search never sent its STOP";
    w.reset();
    EXPECT_TRUE(service->WaitForCount(2, 2 * kBudgetMs + 2 * kSlackMs));
    EXPECT_EQ("183 185", service->Codes());
}

// Cancel or close within the first five seconds: the search never started, so nothing is sent, not even
// when the five seconds have passed.
TEST_F(ServiceRecovery, RecoveryEndedBeforeItsSearchSendsNothing) {
    const std::function<bool()> ends[] = {
        [&] { return w->Click(IDC_CANCEL_BUTTON); },
        [&] { return w->Post(WM_SYSCOMMAND, SC_CLOSE, 0); },
    };
    for (const auto& end : ends) {
        ASSERT_TRUE(PressDongleButton());
        ASSERT_TRUE(end());
        // The search would start from the recovery's five-second timer: it must be gone.
        EXPECT_FALSE(w->TimerRunning(TIMER_RECOVERY_START)) << "the ended recovery would still start its search";
        EXPECT_EQ(0u, w->processor().servicePaused);
        if (w->processor().installing) {
            ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
        }
        WaitUntilWatchingAgain();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ("", service->Codes());
}

// Each way a started search can end sends exactly one GO; the button processor's stop afterwards adds none.
struct SearchEnd {
    const char* name;
    std::function<void(rt::RecoveryWindow*, zovsim::Child)> run;   // empty: the processor's stop is the end
};

// gtest names the case by its name, not by its bytes.
void PrintTo(const SearchEnd& end, std::ostream* out) { *out << end.name; }

class ServiceResume : public ServiceRecovery, public ::testing::WithParamInterface<SearchEnd> {};

TEST_P(ServiceResume, SendsOneGo) {
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    EXPECT_EQ("183", service->Codes());
    if (GetParam().run) {
        GetParam().run(w.get(), dongle->id());
        if (HasFatalFailure()) return;
        EXPECT_EQ(0u, w->processor().servicePaused);
        EXPECT_EQ("183 185", service->Codes());
    }
    w.reset();   // the button processor stops
    EXPECT_EQ("183 185", service->Codes());
}

const SearchEnd kSearchEnds[] = {
    {"Cancel", [](rt::RecoveryWindow* w, zovsim::Child) {
         ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
         EXPECT_FALSE(w->Visible());
     }},
    {"Close", [](rt::RecoveryWindow* w, zovsim::Child) {
         ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
         EXPECT_FALSE(w->Visible());
     }},
    {"MonitorFailed", [](rt::RecoveryWindow* w, zovsim::Child) {
         ASSERT_TRUE(w->Notify(NOTIFY_MONITOR_FAILED));
         EXPECT_FALSE(w->Visible());
     }},
    {"ConsoleDisconnect", [](rt::RecoveryWindow* w, zovsim::Child) {
         ASSERT_TRUE(w->ConsoleChange(WTS_CONSOLE_DISCONNECT));
         EXPECT_FALSE(w->Visible());
     }},
    // StopRecovery: the dongle's status read fails and the dongle is gone at the retry.
    {"DongleGone", [](rt::RecoveryWindow* w, zovsim::Child dongle) {
         ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle));
         ASSERT_TRUE(w->Timer(TIMER_STATUS_POLL));
         ASSERT_TRUE(zovsim::Unplug(dongle));
         ASSERT_TRUE(w->Timer(TIMER_STATUS_RETRY));
         EXPECT_FALSE(w->Visible());
         ASSERT_TRUE(zovsim::Replug(dongle));
     }},
    {"ProcessorStop", nullptr},
};

INSTANTIATE_TEST_SUITE_P(EndsOfASearch, ServiceResume, ::testing::ValuesIn(kSearchEnds),
                         [](const ::testing::TestParamInfo<SearchEnd>& info) { return std::string(info.param.name); });

// Through the real ZovCP.dll as LogonUI drives it: UnAdvise during a recovery whose service never answers
// comes back within the service call's budget (the window thread then leaves at once), and the service was
// told to go on all the same. The GO goes out on whichever thread takes the service's turn first: the
// stop's, within its 3000 ms, or the window thread's as it leaves, within its own 2000 ms.
TEST(ServiceUnAdvise, DuringARecoveryWithASilentServiceReturnsWithinTheBudget) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    ServiceStandin service(L"silent");
    ASSERT_TRUE(service.ok());
    DWORD ms = 0;
    std::string error;
    ASSERT_TRUE(svc::TimeUnAdviseDuringRecovery(dongle.id(), &ms, &error)) << error;
    EXPECT_LE(ms, kBudgetMs + kSlackMs);
    EXPECT_GE(ms, kWindowBudgetMs - 100) << "GO was not waited for at all?";
    EXPECT_EQ("183 185", service.Codes());
}

}  // namespace
