// The recovery window's conversations with the dongle, one request at a time and in the order they were
// asked for. A handler queues a job; the outermost handler of the window runs the queue when it is done, as
// long as one more request can still end within HANDLER_BUDGET_MS of its start, and a short continuation
// timer runs the rest. So no handler holds the window thread longer than that, whatever the dongle does
// within its limits, the window answers between the requests of a slow dongle, and messages that queued no
// work never wait for the dongle. The firmware keeps one command's read-back and one answer's chunk offset
// at a time: only the front job talks to the dongle, so requests never interleave. Everything here runs on
// the window thread.
#pragma once
#include <windows.h>

#include "dongle/protocol.h"

struct ButtonProcessor;

// The one number every handler of the window thread keeps to, dongle requests included.
enum : DWORD { HANDLER_BUDGET_MS = 1500 };

enum DongleJobKind : DWORD {
    JOB_START_SEARCH = 0x01,      // StartRecovery with the current searchMode: the recovery's search begins
    JOB_STATUS_POLL = 0x02,       // the status, then the name and address of each device that has connected
    JOB_SEARCH_SWITCH = 0x04,     // the search moves to the other class: EndRecovery, then StartRecovery
    JOB_END_SEARCH = 0x08,        // EndRecovery for a recovery that will not finish
    JOB_INSTALL_ADDRESS = 0x10,   // an address still missing when the installing view opened
    JOB_PROMPT_ADDRESS = 0x20,    // the address of the device the failure prompt names
};
// The jobs of a recovery's search, and of its installing view: a recovery that ends takes them with it.
enum : DWORD {
    SEARCH_JOBS = JOB_START_SEARCH | JOB_STATUS_POLL | JOB_SEARCH_SWITCH,
    INSTALLING_JOBS = JOB_INSTALL_ADDRESS,
    ALL_JOBS = 0xFF,
};

// Room for a device name answer, and for the name once converted.
enum : int { NAME_ANSWER_BYTES = 4096, NAME_CHARS = 248 };
enum : int { DONGLE_JOB_CAPACITY = 8 };

struct DongleJob {
    DongleJobKind kind;
    DWORD serial;                  // tells the job apart while steps queue and drop others
    int phase;                     // which request of the job comes next (the job's own numbering)
    BYTE deviceClass;              // SEARCH_MOUSE or SEARCH_KEYBOARD: the device read; the switch's next class
    BYTE status;                   // status poll: the status byte it read
    bool readsDevice[2];           // status poll, by WAIT_MOUSE and WAIT_KEYBOARD: that device connected,
                                   // its name and address are read
    HWND prompt;                   // prompt address: the prompt it is for
    wchar_t name[NAME_CHARS];      // status poll: the name of the device being read
    LongAnswerRead answer;         // the long answer in progress (into DongleWork::answer)
};

// The queue of one button processor, a field of it.
struct DongleWork {
    DongleJob jobs[DONGLE_JOB_CAPACITY];
    int count;
    DWORD nextSerial;
    bool running;                  // a run is under way further up the window thread's stack
    int depth;                     // handlers of the recovery window under way (sent messages nest)
    DWORD dispatchStart;           // when the outermost of them began
    bool runAtDispatchEnd;         // the outermost handler runs the queue when it is done
    BYTE answer[NAME_ANSWER_BYTES];   // the long answer in progress
};

void InitDongleWork(DongleWork* work);

// Queues a job for the dongle. Inside a handler of the recovery window it runs when the outermost handler
// is done; outside one (the thread's own teardown) it runs at once, as far as the budget allows.
// False when the queue is full (traced; the job is not done).
bool QueueDongleJob(ButtonProcessor* processor, DongleJobKind kind, BYTE deviceClass = 0, HWND prompt = nullptr);
bool DongleJobQueued(const ButtonProcessor* processor, DongleJobKind kind);
// Drops the queued jobs of these kinds (a mask of DongleJobKind). A job whose long answer is half read
// simply stops: the dongle's next command starts afresh.
void DropDongleJobs(ButtonProcessor* processor, DWORD kinds);

// Runs queued jobs as long as one more request can end within HANDLER_BUDGET_MS of start; what is left
// runs from TIMER_DONGLE_WORK.
void RunDongleWork(ButtonProcessor* processor, DWORD start);

// The continuation timer's handler: the queue runs when the handler is done.
void ContinueDongleWork(ButtonProcessor* processor);

// Around every handler of the recovery window: the outermost one runs the queue when it returns, if it (or
// a handler inside it) queued a job or is the continuation.
class DongleDispatch {
public:
    explicit DongleDispatch(ButtonProcessor* processor);
    ~DongleDispatch();
    DongleDispatch(const DongleDispatch&) = delete;
    DongleDispatch& operator=(const DongleDispatch&) = delete;

private:
    ButtonProcessor* processor_;
};

// One step of a job, by its kind: at most one request. True when the job is done. Each lives with the part
// of the recovery it serves.
bool StepStartSearch(ButtonProcessor* processor, DongleJob* job);     // recovery_flow.cpp
bool StepStatusPoll(ButtonProcessor* processor, DongleJob* job);      // recovery_flow.cpp
bool StepSearchSwitch(ButtonProcessor* processor, DongleJob* job);    // recovery_flow.cpp
bool StepEndSearch(ButtonProcessor* processor, DongleJob* job);       // recovery_flow.cpp
bool StepInstallAddress(ButtonProcessor* processor, DongleJob* job);  // installing_match.cpp
bool StepPromptAddress(ButtonProcessor* processor, DongleJob* job);   // failure_prompt.cpp
