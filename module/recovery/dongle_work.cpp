// The queue of the window thread's dongle jobs and its runner: one request at a time, the front job first,
// as long as the handler's budget allows; the continuation timer runs the rest.
#include "recovery/dongle_work.h"

#include "dongle/hid_request.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

// The continuation comes as soon as the window thread is free: a timer message waits behind every other.
enum : UINT { DONGLE_WORK_TICK_MS = USER_TIMER_MINIMUM };

typedef bool (*JobStep)(ButtonProcessor* processor, DongleJob* job);
struct JobKindEntry {
    DongleJobKind kind;
    JobStep step;
};
const JobKindEntry kJobSteps[] = {
    {JOB_START_SEARCH, StepStartSearch},   {JOB_STATUS_POLL, StepStatusPoll},
    {JOB_SEARCH_SWITCH, StepSearchSwitch}, {JOB_END_SEARCH, StepEndSearch},
    {JOB_INSTALL_ADDRESS, StepInstallAddress}, {JOB_PROMPT_ADDRESS, StepPromptAddress},
};

bool StepJob(ButtonProcessor* processor, DongleJob* job) {
    for (const JobKindEntry& entry : kJobSteps)
        if (entry.kind == job->kind) return entry.step(processor, job);
    return true;   // a kind without a step has nothing to do
}

int FindJob(const DongleWork& work, DWORD serial) {
    for (int i = 0; i < work.count; ++i)
        if (work.jobs[i].serial == serial) return i;
    return -1;
}

void RemoveAt(DongleWork& work, int at) {
    for (int i = at; i + 1 < work.count; ++i) work.jobs[i] = work.jobs[i + 1];
    --work.count;
}

bool RoomForARequest(DWORD start) { return GetTickCount() - start + DONGLE_REQUEST_LIMIT_MS <= HANDLER_BUDGET_MS; }

}  // namespace

void InitDongleWork(DongleWork* work) {
    work->count = 0;
    work->nextSerial = 1;
    work->running = false;
    work->depth = 0;
    work->dispatchStart = 0;
    work->runAtDispatchEnd = false;
}

bool QueueDongleJob(ButtonProcessor* processor, DongleJobKind kind, BYTE deviceClass, HWND prompt) {
    DongleWork& work = processor->work;
    if (work.count >= DONGLE_JOB_CAPACITY) {
        TraceMessage(L"ZovCP: Too many dongle requests waiting, job %u not done", static_cast<unsigned>(kind));
        return false;
    }
    DongleJob& job = work.jobs[work.count++];
    job = DongleJob{};
    job.kind = kind;
    job.serial = work.nextSerial++;
    job.deviceClass = deviceClass;
    job.prompt = prompt;
    // Outside every handler nobody would run it at its end: the work starts now.
    if (work.depth == 0) RunDongleWork(processor, GetTickCount());
    else work.runAtDispatchEnd = true;
    return true;
}

bool DongleJobQueued(const ButtonProcessor* processor, DongleJobKind kind) {
    const DongleWork& work = processor->work;
    for (int i = 0; i < work.count; ++i)
        if (work.jobs[i].kind == kind) return true;
    return false;
}

void DropDongleJobs(ButtonProcessor* processor, DWORD kinds) {
    DongleWork& work = processor->work;
    for (int i = work.count - 1; i >= 0; --i)
        if (work.jobs[i].kind & kinds) RemoveAt(work, i);
}

void RunDongleWork(ButtonProcessor* processor, DWORD start) {
    DongleWork& work = processor->work;
    // A run further up this thread's stack goes on with whatever was queued meanwhile.
    if (work.running) return;
    work.running = true;
    while (work.count > 0 && RoomForARequest(start)) {
        // The step works on a copy: what it calls may queue or drop jobs, the front one included.
        DongleJob job = work.jobs[0];
        bool done = StepJob(processor, &job);
        int at = FindJob(work, job.serial);
        if (at < 0) continue;
        if (done) RemoveAt(work, at);
        else work.jobs[at] = job;
    }
    work.running = false;
    if (!processor->window) return;
    if (work.count > 0) SetTimer(processor->window, TIMER_DONGLE_WORK, DONGLE_WORK_TICK_MS, nullptr);
    else KillTimer(processor->window, TIMER_DONGLE_WORK);
}

DongleDispatch::DongleDispatch(ButtonProcessor* processor) : processor_(processor) {
    DongleWork& work = processor_->work;
    if (work.depth++ == 0) work.dispatchStart = GetTickCount();
}

DongleDispatch::~DongleDispatch() {
    DongleWork& work = processor_->work;
    // Only a handler that asked for dongle work (or the continuation) runs it: a message that merely passes
    // through, one sent by another thread that waits for the answer, is not held by the dongle.
    if (--work.depth != 0 || !work.runAtDispatchEnd) return;
    work.runAtDispatchEnd = false;
    RunDongleWork(processor_, work.dispatchStart);
}

void ContinueDongleWork(ButtonProcessor* processor) { processor->work.runAtDispatchEnd = true; }
