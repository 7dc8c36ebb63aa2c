// The service's pipe taken by a stranger: while the service "Nambrel" does not run, any program may create
// a pipe of its name. The module asks the pipe for its server's process and sends only to the service's own
// (the service control manager names it); a squatter gets nothing, whatever it answers, and the command
// counts as not delivered, as with no service at all.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "recovery/recovery.h"
#include "service_standin.h"
#include "trace/trace.h"

namespace {

using svc::ServiceStandin;
using svc::StandinRun;

class ServicePipeSquatter : public ::testing::TestWithParam<const wchar_t*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(trace.ok());
        processTraceLevel = TRACE_LINES;
    }
    void TearDown() override { processTraceLevel = TRACE_OFF; }
    TraceCapture trace;
};

TEST_P(ServicePipeSquatter, GetsNeitherStopNorGo) {
    ServiceStandin squatter(GetParam(), StandinRun::AsAProgram);
    ASSERT_TRUE(squatter.ok());
    EXPECT_EQ(0, SendServiceMessage(SERVICE_STOP));
    EXPECT_EQ(0, SendServiceMessage(SERVICE_GO));
    EXPECT_EQ("", squatter.Codes()) << "the squatter was sent commands";
    // Traced on this thread while it sent: the capture has the lines already.
    EXPECT_EQ(2u, trace.Count("ZovCP: Sending Nambrel message: 183 (Stop)\n") +
                      trace.Count("ZovCP: Sending Nambrel message: 185 (Go)\n"));
    size_t refused = 0;
    for (const std::string& text : trace.OwnTexts())
        if (text.find("ZovCP: Nambrel message not sent: its pipe is served by process ") == 0 &&
            text.find(", not by the service\n") != std::string::npos)
            ++refused;
    EXPECT_EQ(2u, refused) << trace.Joined();
}

// It answers as the service would, and with a reply longer than the reply buffer (which today's module
// took for a delivered command).
INSTANTIATE_TEST_SUITE_P(Modes, ServicePipeSquatter, ::testing::Values(L"answer", L"junk"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             return zt::Narrow(info.param);
                         });

// The service itself, running as the service control manager started it, gets both.
TEST(ServicePipe, TheServiceItselfGetsStopAndGo) {
    processTraceLevel = TRACE_OFF;
    ServiceStandin service(L"answer");
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(1, SendServiceMessage(SERVICE_STOP));
    EXPECT_EQ(1, SendServiceMessage(SERVICE_GO));
    EXPECT_EQ("183 185", service.Codes());
}

}  // namespace
