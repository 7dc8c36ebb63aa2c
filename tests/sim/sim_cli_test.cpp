// zovcp-sim, the command line, driving the simulator as QA and the demo do: single commands with their exit
// codes, and a scenario file that waits for the host's search and then finds and connects a mouse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "harness/test_support.h"
#include "hid_helpers.h"

namespace {

class SimCli : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zt::SimulatorReady()); }
    void TearDown() override { zovsim::UnplugAll(); }
    static DWORD Sim(const std::wstring& args) { return zt::RunProgram(L"zovcp-sim.exe " + args, 30000); }
};

TEST_F(SimCli, CommandsDriveTheFirmwareAndReportFailures) {
    ASSERT_EQ(Sim(L"plug standard"), 0u);
    std::vector<zovsim::Child> children = zovsim::Children();
    ASSERT_EQ(children.size(), 1u);
    zovsim::Child c = children[0];
    EXPECT_FALSE(zovsim::InterfacePath(c).empty());

    EXPECT_EQ(Sim(L"set-status 0x64"), 0u);
    EXPECT_EQ(zovsim::Status(c), 0x64);
    EXPECT_EQ(Sim(L"result 0x18 5"), 0u);
    EXPECT_EQ(Sim(L"fault-long count-byte 0x58"), 0u);
    EXPECT_EQ(Sim(L"find keyboard"), 1u) << "nothing can be found while not searching";
    EXPECT_EQ(Sim(L"connect mouse Name 00:11:22"), 2u) << "a malformed address is a wrong argument";
    EXPECT_EQ(Sim(L"no-such-command"), 2u);
    EXPECT_EQ(Sim(L"plug no-such-variant"), 2u);
    EXPECT_EQ(Sim(L"status"), 0u);
    EXPECT_EQ(Sim(L"log"), 0u);

    simtest::HidHandle h(zovsim::InterfacePath(c));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(simtest::SendCommand(h.get(), zovsim::kOpEndSearch));
    EXPECT_EQ(simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4)[2], 5);
    ASSERT_TRUE(simtest::SendCommand(h.get(), zovsim::kOpMouseName));
    EXPECT_EQ(simtest::GetFeature(h.get(), zovsim::kLongReportId, 28)[4], 0x58);

    EXPECT_EQ(Sim(L"-c " + std::to_wstring(c) + L" unplug"), 0u);
    EXPECT_TRUE(zovsim::InterfacePath(c).empty());
    EXPECT_EQ(Sim(L"press"), 1u) << "no dongle left to press";
}

TEST_F(SimCli, ScenarioFollowsTheHostsSearch) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"zss", 0, file);
    {
        std::ofstream s(zt::Narrow(file));
        s << "# a mouse shows up once the host searches for one\n"
             "wait-search mouse 10000\n"
             "find mouse\n"
             "wait-status 0x08 1000   # found\n"
             "connect mouse \"Scenario Mouse\" 00:1a:7d:da:71:13\n"
             "press\n";
    }
    // The host's side: start the search a moment after the scenario began waiting.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = L"zovcp-sim.exe -c " + std::to_wstring(dongle.id()) + L" run " + file;
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, zt::BinDir().c_str(), &si, &pi));
    // Absence check: a scenario that did not wait for the search would have ended within this time.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "scenario did not wait";
    simtest::HidHandle h(dongle.path());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(simtest::SendCommand(h.get(), zovsim::kOpStartSearch, 0x01));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 15000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    DeleteFileW(file);
    EXPECT_EQ(code, 0u);

    zovsim::State s;
    ASSERT_TRUE(zovsim::GetState(s, dongle.id()));
    EXPECT_EQ(s.status, zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusMsProvisioned);
    EXPECT_EQ(s.mouseName, "Scenario Mouse");
    const uint8_t expected[6] = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13};
    EXPECT_TRUE(std::equal(expected, expected + 6, s.mouseAddress));
    EXPECT_EQ(s.queuedInputs + s.inputsDelivered, 1u) << "the scenario's press";
}

// The stalling verbs from the command line: a held status read answered by "release", a delay, a chunk file
// played as the next long answer (and a malformed one refused), the other-ids variant.
TEST_F(SimCli, StallVerbsHoldReleaseDelayAndPlayChunks) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    simtest::HidHandle h(dongle.path());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(Sim(L"hold nonsense"), 2u);
    ASSERT_EQ(Sim(L"hold status"), 0u);
    struct Read {
        HANDLE h;
        std::vector<uint8_t> bytes;
        static DWORD WINAPI Run(LPVOID p) {
            auto* r = static_cast<Read*>(p);
            r->bytes = simtest::GetFeature(r->h, zovsim::kCommandReportId, 4);
            return 0;
        }
    } read = {h.get(), {}};
    HANDLE thread = CreateThread(nullptr, 0, Read::Run, &read, 0, nullptr);
    ASSERT_TRUE(zovsim::WaitForHeld(1, 5000, dongle.id()));
    EXPECT_EQ(WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Sim(L"release"), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    EXPECT_EQ(read.bytes.size(), 4u);

    EXPECT_EQ(Sim(L"delay 150"), 0u);
    DWORD start = GetTickCount();
    EXPECT_EQ(simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4).size(), 4u);
    EXPECT_GE(GetTickCount() - start, 100u) << "the answer did not wait for its delay";
    EXPECT_EQ(Sim(L"delay 0"), 0u);

    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"zsc", 0, file);
    {
        std::ofstream s(zt::Narrow(file));
        s << "# two chunks of a keyboard name\n"
             "7e 47 00 00 22 41 42\n"
             "7e 47 00 02 01 43\n";
    }
    EXPECT_EQ(Sim(std::wstring(L"chunks ") + file), 0u);
    simtest::LongAnswer answer = simtest::ReadLongAnswer(h.get(), zovsim::kOpKeyboardName);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "ABC");
    {
        std::ofstream s(zt::Narrow(file));
        s << "7e 47 00 00 zz\n";
    }
    EXPECT_EQ(Sim(std::wstring(L"chunks ") + file), 2u) << "a line that is not hex bytes";
    DeleteFileW(file);

    EXPECT_EQ(Sim(L"plug other-ids"), 0u);
}

// Removing the bus device and installing again, as an OEM's QA would between runs; from either bitness (the
// 32-bit tool finds the 64-bit drivers in the other tree).
TEST_F(SimCli, RemoveThenInstallBringsTheBusBack) {
    ASSERT_EQ(Sim(L"plug"), 0u);
    EXPECT_EQ(Sim(L"remove"), 0u);
    EXPECT_FALSE(zovsim::Available());
    EXPECT_EQ(Sim(L"plug"), 3u) << "no bus to plug into";
    EXPECT_EQ(Sim(L"install"), 0u);
    ASSERT_TRUE(zovsim::Available());
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    simtest::HidHandle h(dongle.path());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4).size(), 4u);
}

// Wine's PnP manager removes an unplugged child on a thread of its own and forgets it only afterwards; a
// removal of the bus device meanwhile removed the child's stack a second time at once, which broke the device
// host: every request to the bus hung from then on (a plug right after the remove did not end). The child's
// removal is slowed here so that remove meets it still under way.
TEST_F(SimCli, RemoveWaitsForTheChildrenToBeGoneBeforeTheBus) {
    ASSERT_EQ(Sim(L"plug"), 0u);
    ASSERT_TRUE(zovsim::SlowRemoval(500));
    EXPECT_EQ(Sim(L"remove"), 0u);
    EXPECT_EQ(Sim(L"plug"), 3u) << "no bus to plug into, and the answer comes at once";
    EXPECT_EQ(Sim(L"install"), 0u);
    ASSERT_TRUE(zovsim::Available());
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
}

}  // namespace
