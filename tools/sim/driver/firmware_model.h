/* The dongle's firmware as the simulator models it: status bits, the command report, the chunked long
 * answers, fault injection and the record of every feature report the host sent. Plain C without kernel
 * calls; the bus driver serialises every call under its lock. */
#ifndef ZOVSIM_FIRMWARE_MODEL_H
#define ZOVSIM_FIRMWARE_MODEL_H

#include "../common/zovsim_dongle.h"
#include "../common/zovsim_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZS_MAX_OVERRIDES 4

typedef struct ZsAnswerOverride {
    uint8_t inUse;
    uint8_t opcode;
    uint16_t length;
    uint8_t data[ZOVSIM_ANSWER_BYTES];
} ZsAnswerOverride;

typedef struct ZsModel {
    uint8_t featureSize[256];          /* report length (with id) of each declared feature report, 0 = none */
    uint8_t status, lastOpcode, lastResult, searchFlags;
    uint8_t results[256];              /* result byte a test chose for an opcode ... */
    uint8_t resultGiven[256];          /* ... when its flag is set; else 0 for known opcodes */
    uint8_t mouseAddress[6], keyboardAddress[6];
    char mouseName[ZOVSIM_NAME_BYTES], keyboardName[ZOVSIM_NAME_BYTES];
    ZsAnswerOverride overrides[ZS_MAX_OVERRIDES];
    /* the long answer being read out */
    uint8_t answerActive, answerOpcode;
    uint16_t answerLength;
    uint32_t answerPos, answerChunk;
    uint8_t answer[ZOVSIM_ANSWER_BYTES + 256];
    uint32_t answerFault, answerFaultValue, answerFaultChunk;
    /* faults armed for the next long answer and for command report reads */
    uint32_t longFault, longFaultValue, longFaultChunk;
    uint32_t statusFault, statusFaultValue, statusFaultCount;
    /* a stalling dongle: which request is held unanswered, and how long every answer takes */
    uint32_t holdKind, holdSkip;
    uint32_t delayMs;
    uint32_t heldRequests;             /* kept by the bus driver: requests held or waiting out the delay */
    uint32_t featureRequests;
    /* a scripted long answer: armed for the next long request, then played chunk by chunk */
    uint8_t scriptArmed, scriptActive, scriptRepeat;
    uint32_t scriptCount, scriptPos;
    uint8_t script[ZOVSIM_MAX_SCRIPT_CHUNKS][ZS_LONG_REPORT_SIZE];
    /* report log */
    uint32_t logTotal;
    ZOVSIM_LOG_ENTRY log[ZOVSIM_LOG_ENTRIES];
} ZsModel;

void ZsModelInit(ZsModel* m, const ZOVSIM_PLUG* layout);
/* Firmware back to its plugged state; the layout and the log are kept. */
void ZsModelReset(ZsModel* m);
/* A GET_FEATURE for reportId into buf (len bytes of room). 1 with *written set, or 0: the request fails. */
int ZsModelGetFeature(ZsModel* m, uint8_t reportId, uint8_t* buf, unsigned len, unsigned* written);
/* A SET_FEATURE of len bytes (byte 0 = report id). 1 = accepted, 0 = the request fails. */
int ZsModelSetFeature(ZsModel* m, const uint8_t* buf, unsigned len);
/* Counts a feature request that reached the dongle; 1 when it is to be held unanswered (ZOVSIM_CMD_HOLD).
 * get: a GET_FEATURE (else a SET_FEATURE) of reportId. */
int ZsModelHoldRequest(ZsModel* m, int get, uint8_t reportId);
/* A test's command (ZOVSIM_CMD_* that concern the firmware). 1 = done, 0 = refused in this state. */
int ZsModelCommand(ZsModel* m, const ZOVSIM_COMMAND* cmd);
void ZsModelFillState(const ZsModel* m, ZOVSIM_STATE* s);
void ZsModelFillLog(const ZsModel* m, ZOVSIM_LOG* out);

#ifdef __cplusplus
}
#endif
#endif
