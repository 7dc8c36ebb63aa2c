// Compiled into every test program that links the module's code: the trace readers wait for the module's
// writer thread before they answer, so a line the module queued on the test's thread is in their answer at
// once, as it was when the module wrote its lines itself.
#include "harness/trace_capture.h"
#include "trace/trace_writer.h"

namespace {

// Bounded well above any reader's delay (a lost buffer signal is given again within three quiet seconds).
bool FlushModuleTrace() { return FlushTrace(10000, 5000); }

[[maybe_unused]] const bool registered = (TraceCapture::SetModuleFlush(FlushModuleTrace), true);

}  // namespace
