/* The dongle's firmware model. A search for a class makes that class findable; a found device pairs
 * (Autopairing) until it connects (Provisioned) or the pairing ends; long answers are handed out in 23-byte
 * chunks on consecutive reads of the long report after one request on the command report. */
#include "firmware_model.h"

#include <string.h>

/* The log is a ring. logTotal counts every entry since the last clear and, modulo the ring size,
   picks the slot, so a full log overwrites its oldest entry. The opcode comes as its own parameter
   because a failed read has only the report id to pass. */
static void Log(ZsModel* m, uint8_t direction, const uint8_t* bytes, unsigned len, uint8_t opcode) {
    ZOVSIM_LOG_ENTRY* e = &m->log[m->logTotal % ZOVSIM_LOG_ENTRIES];
    memset(e, 0, sizeof *e);
    /* Numbering starts at 1, so the entry in slot 0 after a clear has sequence 1. */
    e->sequence = ++m->logTotal;
    e->direction = direction;
    e->reportId = len > 0 ? bytes[0] : 0;
    e->opcode = opcode;
    e->byte2 = len > 2 ? bytes[2] : 0;
    e->argument = len > 3 ? bytes[3] : 0;
    e->length = (uint8_t)(len > 255 ? 255 : len);
}

/* A text that fills its field without a terminator gives max, so the scan never leaves the field. */
static unsigned TextLength(const char* text, unsigned max) {
    unsigned n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

static ZsAnswerOverride* FindOverride(ZsModel* m, uint8_t opcode) {
    unsigned i;
    for (i = 0; i < ZS_MAX_OVERRIDES; ++i)
        if (m->overrides[i].inUse && m->overrides[i].opcode == opcode) return &m->overrides[i];
    return 0;
}

/* An override turns any opcode into one with a long answer, and through KnownOpcode also into a
   known one whose default result is 0. */
static int HasLongAnswer(ZsModel* m, uint8_t opcode) {
    return opcode == ZS_OP_DEVICE_ADDRESSES || opcode == ZS_OP_MOUSE_NAME || opcode == ZS_OP_KEYBOARD_NAME ||
           FindOverride(m, opcode) != 0;
}

/* Builds the whole answer of a long-answer opcode from the model's state (or the test's override). */
static void StartAnswer(ZsModel* m, uint8_t opcode) {
    ZsAnswerOverride* o = FindOverride(m, opcode);
    unsigned len = 0, extra, i;
    /* Clearing first keeps bytes of a longer earlier answer out of this one. The address answer
       relies on it, since it writes only the valid byte and the two addresses. */
    memset(m->answer, 0, sizeof m->answer);
    if (o) {
        len = o->length;
        memcpy(m->answer, o->data, len);
    } else if (opcode == ZS_OP_DEVICE_ADDRESSES) {
        /* Byte 0 tells which addresses are valid; the rest of the unused bytes stay 0. */
        len = ZS_ADDRESS_ANSWER_BYTES;
        m->answer[0] = (uint8_t)(((m->status & ZS_STATUS_MS_PROVISIONED) ? ZS_CLASS_MOUSE : 0) |
                                 ((m->status & ZS_STATUS_KB_PROVISIONED) ? ZS_CLASS_KEYBOARD : 0));
        memcpy(m->answer + ZS_MOUSE_ADDRESS_AT, m->mouseAddress, 6);
        memcpy(m->answer + ZS_KEYBOARD_ADDRESS_AT, m->keyboardAddress, 6);
    } else if (opcode == ZS_OP_MOUSE_NAME) {
        len = TextLength(m->mouseName, ZOVSIM_NAME_BYTES);
        memcpy(m->answer, m->mouseName, len);
    } else if (opcode == ZS_OP_KEYBOARD_NAME) {
        len = TextLength(m->keyboardName, ZOVSIM_NAME_BYTES);
        memcpy(m->answer, m->keyboardName, len);
    }
    /* The fault armed for the next answer belongs to this one from now on. */
    m->answerFault = m->longFault;
    m->answerFaultValue = m->longFaultValue;
    m->answerFaultChunk = m->longFaultChunk;
    /* A fault is used up by one answer. The copy in answerFault stays with that answer through all
       its chunks, while a new fault can already be armed for the next. */
    m->longFault = ZOVSIM_FAULT_NONE;
    if (m->answerFault == ZOVSIM_FAULT_EXTRA_BYTES) {
        extra = m->answerFaultValue;
        if (len + extra > sizeof m->answer) extra = sizeof m->answer - len;
        for (i = 0; i < extra; ++i) m->answer[len + i] = ZS_EXTRA_FILLER;
        len += extra;
    }
    m->answerActive = 1;
    m->answerOpcode = opcode;
    m->answerLength = (uint16_t)len;
    /* Position and chunk index restart together: the first is the byte offset reported to the
       reader, the second is what a fault's chunk number is compared with. */
    m->answerPos = 0;
    m->answerChunk = 0;
}

/* The next chunk of the current answer; 0 when the read is to fail. */
static int NextChunk(ZsModel* m, uint8_t* chunk) {
    uint32_t pos = m->answerPos, remaining, count, i;
    int more, endless = m->answerFault == ZOVSIM_FAULT_ENDLESS;
    /* Chunk numbers count from 0. Endless and extra-bytes faults ignore this test because they
       shape the whole answer rather than one chunk. */
    int faultHere = m->answerChunk == m->answerFaultChunk;
    memset(chunk, 0, ZS_LONG_REPORT_SIZE);
    if (!m->answerActive) {
        /* Nothing requested: an empty chunk for the last opcode. */
        chunk[0] = ZS_LONG_REPORT_ID;
        chunk[1] = m->lastOpcode;
        return 1;
    }
    /* Leaving before the position and chunk index advance means that repeated reads fail at the
       same chunk until a new command replaces the answer. */
    if (faultHere && m->answerFault == ZOVSIM_FAULT_FAIL_READ) return 0;
    remaining = pos < m->answerLength ? m->answerLength - pos : 0;
    if (endless) {
        count = ZS_LONG_CHUNK_DATA;
        more = 1;
        /* The answer's bytes are repeated in a circle. With a 10-byte answer the first chunk holds
           bytes 0 to 9 twice and then 0 to 2, and the second, at offset 23, goes on with byte 3. */
        for (i = 0; i < count; ++i) chunk[5 + i] = m->answerLength ? m->answer[(pos + i) % m->answerLength] : 0;
    } else {
        count = remaining < ZS_LONG_CHUNK_DATA ? remaining : ZS_LONG_CHUNK_DATA;
        /* A 50-byte answer goes out as 23, 23 and 4 bytes at offsets 0, 23 and 46, and only the
           first two have the more bit. A 46-byte answer ends with its second full chunk, without
           an empty one after it. An empty answer is one chunk with count 0. */
        more = pos + count < m->answerLength;
        memcpy(chunk + 5, m->answer + pos, count);
    }
    chunk[0] = ZS_LONG_REPORT_ID;
    chunk[1] = m->answerOpcode;
    /* The offset is sent high byte first: 276, the start of the thirteenth chunk, becomes 0x01
       0x14. */
    chunk[2] = (uint8_t)((pos >> 8) & 0xFF);
    chunk[3] = (uint8_t)(pos & 0xFF);
    chunk[4] = (uint8_t)(count | (more ? ZS_LONG_MORE_BIT : 0));
    /* These faults change only header bytes, after the chunk is complete. The data and the real
       count stay as they are, so later chunks carry correct offsets. */
    if (faultHere) {
        switch (m->answerFault) {
        case ZOVSIM_FAULT_REPORT_ID: chunk[0] = (uint8_t)m->answerFaultValue; break;
        case ZOVSIM_FAULT_OPCODE: chunk[1] = (uint8_t)m->answerFaultValue; break;
        case ZOVSIM_FAULT_OFFSET: {
            /* The value is added modulo 65536, so it can also move the offset back: 0xFFFF turns
               offset 23 into 22. */
            uint32_t off = (pos + m->answerFaultValue) & 0xFFFF;
            chunk[2] = (uint8_t)(off >> 8);
            chunk[3] = (uint8_t)(off & 0xFF);
            break;
        }
        case ZOVSIM_FAULT_COUNT_BYTE: chunk[4] = (uint8_t)m->answerFaultValue; break;
        /* Besides zeroing the count, this ends the answer: with more cleared, the next read gets
           the empty chunk of an inactive answer. */
        case ZOVSIM_FAULT_COUNT_ZERO: chunk[4] = 0; more = 0; break;
        default: break;
        }
    }
    m->answerPos = pos + count;
    m->answerChunk++;
    /* An endless answer stays active until the next command or a reset clears it. */
    if (!more && !endless) m->answerActive = 0;
    return 1;
}

/* Everything but the mouse class is taken as keyboard, so callers must pass exactly one valid
   class bit. */
static void ClassBits(uint8_t cls, uint8_t* autopairing, uint8_t* provisioned) {
    *autopairing = cls == ZS_CLASS_MOUSE ? ZS_STATUS_MS_AUTOPAIRING : ZS_STATUS_KB_AUTOPAIRING;
    *provisioned = cls == ZS_CLASS_MOUSE ? ZS_STATUS_MS_PROVISIONED : ZS_STATUS_KB_PROVISIONED;
}

/* Only name and address are wiped. The class's status bits are left to the caller, which has to
   keep them in step. */
static void ForgetDevice(ZsModel* m, uint8_t cls) {
    if (cls == ZS_CLASS_MOUSE) {
        memset(m->mouseName, 0, sizeof m->mouseName);
        memset(m->mouseAddress, 0, sizeof m->mouseAddress);
    } else {
        memset(m->keyboardName, 0, sizeof m->keyboardName);
        memset(m->keyboardAddress, 0, sizeof m->keyboardAddress);
    }
}

static int KnownOpcode(ZsModel* m, uint8_t opcode) {
    return opcode == ZS_OP_START_SEARCH || opcode == ZS_OP_END_SEARCH || HasLongAnswer(m, opcode);
}

/* The log, the request counters and the report sizes survive a reset. Stored results stay in
   memory too, but clearing resultGiven makes them count for nothing. */
void ZsModelReset(ZsModel* m) {
    m->status = ZS_STATUS_UHE;
    m->lastOpcode = 0;
    m->lastResult = 0;
    m->searchFlags = 0;
    memset(m->resultGiven, 0, sizeof m->resultGiven);
    ForgetDevice(m, ZS_CLASS_MOUSE);
    ForgetDevice(m, ZS_CLASS_KEYBOARD);
    memset(m->overrides, 0, sizeof m->overrides);
    m->answerActive = 0;
    /* Both the fault waiting for the next answer and the one attached to the current answer have
       to go. */
    m->answerFault = m->longFault = ZOVSIM_FAULT_NONE;
    m->statusFault = ZOVSIM_STATUS_OK;
    m->statusFaultCount = 0;
    m->holdKind = ZOVSIM_HOLD_NONE;
    m->holdSkip = 0;
    m->delayMs = 0;
    m->scriptArmed = m->scriptActive = 0;
}

/* Returns 1 when the request is to be held. Except for the silent kind, a hold catches one request
   and then disarms itself. With a skip of 2 on long reads, the first two long reads pass, the
   third is held and the fourth passes again. */
int ZsModelHoldRequest(ZsModel* m, int get, uint8_t reportId) {
    int matches;
    m->featureRequests++;
    switch (m->holdKind) {
    case ZOVSIM_HOLD_GET_COMMAND: matches = get && reportId == ZS_COMMAND_REPORT_ID; break;
    case ZOVSIM_HOLD_SET_COMMAND: matches = !get && reportId == ZS_COMMAND_REPORT_ID; break;
    case ZOVSIM_HOLD_GET_LONG: matches = get && reportId == ZS_LONG_REPORT_ID; break;
    case ZOVSIM_HOLD_ANY: matches = 1; break;
    case ZOVSIM_HOLD_SILENT:
        /* Silent after the requests still to be answered: then every one is held. */
        if (m->holdSkip) {
            m->holdSkip--;
            return 0;
        }
        return 1;
    default: return 0;
    }
    /* Requests of another kind pass without using up the skip count. */
    if (!matches) return 0;
    if (m->holdSkip) {
        m->holdSkip--;
        return 0;
    }
    m->holdKind = ZOVSIM_HOLD_NONE;
    return 1;
}

/* Sets up the report sizes, which ZsModelReset does not compute, so this has to run before any
   feature request. */
void ZsModelInit(ZsModel* m, const ZOVSIM_PLUG* layout) {
    unsigned i;
    memset(m, 0, sizeof *m);
    for (i = 0; i < layout->rangeCount && i < ZOVSIM_MAX_RANGES; ++i) {
        unsigned values = (unsigned)layout->ranges[i].usageMax - layout->ranges[i].usageMin + 1;
        /* The extra byte is the report id, which is counted once per report. A range of 3 usages
           gives 4 bytes; a second range of 4 in the same report gives 5 + 4 - 1 = 8. */
        unsigned size = 1 + values;
        /* Two ranges in one report add up. */
        size += m->featureSize[layout->ranges[i].reportId] ? m->featureSize[layout->ranges[i].reportId] - 1 : 0;
        /* Sizes are kept in a byte, hence the cap. Size 0 marks a report id that the layout does
           not declare, and feature requests for it fail. */
        m->featureSize[layout->ranges[i].reportId] = (uint8_t)(size > 255 ? 255 : size);
    }
    ZsModelReset(m);
}

/* Consumes one use of a status fault of the given kind; 1 when it applies to this request. */
static int TakeStatusFault(ZsModel* m, uint32_t kind) {
    if (m->statusFault != kind || m->statusFaultCount == 0) return 0;
    /* A count of 0xFFFFFFFF is never reduced, so such a fault lasts until it is replaced or the
       model is reset. */
    if (m->statusFaultCount != 0xFFFFFFFFu) m->statusFaultCount--;
    if (m->statusFaultCount == 0) m->statusFault = ZOVSIM_STATUS_OK;
    return 1;
}

int ZsModelGetFeature(ZsModel* m, uint8_t reportId, uint8_t* buf, unsigned len, unsigned* written) {
    unsigned size = m->featureSize[reportId];
    *written = 0;
    /* Undeclared reports and buffers that are too short are refused before anything is logged or a
       fault is used up. */
    if (!size || len < size) return 0;
    memset(buf, 0, size);
    /* The size is checked along with the id because a layout may declare this id with another
       length. Such a report gets the zero-filled answer at the end. */
    if (reportId == ZS_COMMAND_REPORT_ID && size == ZS_COMMAND_REPORT_SIZE) {
        if (TakeStatusFault(m, ZOVSIM_STATUS_FAIL)) {
            /* A failed read is logged with the report id alone, so its entry has length 1. */
            Log(m, 'G', &reportId, 1, m->lastOpcode);
            return 0;
        }
        buf[0] = ZS_COMMAND_REPORT_ID;
        buf[1] = m->lastOpcode;
        buf[2] = m->lastResult;
        buf[3] = m->status;
        /* Only the answer carries the false opcode; lastOpcode keeps the real one for later reads. */
        if (m->statusFault == ZOVSIM_STATUS_OPCODE) {
            uint8_t op = (uint8_t)m->statusFaultValue;
            if (TakeStatusFault(m, ZOVSIM_STATUS_OPCODE)) buf[1] = op;
        }
        Log(m, 'G', buf, size, buf[1]);
    } else if (reportId == ZS_LONG_REPORT_ID && size == ZS_LONG_REPORT_SIZE && m->scriptActive) {
        /* A scripted chunk goes out exactly as the script has it, whatever it claims. */
        memcpy(buf, m->script[m->scriptPos], ZS_LONG_REPORT_SIZE);
        /* After the last chunk a repeating script starts over. Otherwise the model takes over
           again, and as no answer is active, it returns empty chunks. */
        if (++m->scriptPos == m->scriptCount) {
            m->scriptPos = 0;
            if (!m->scriptRepeat) m->scriptActive = 0;
        }
        Log(m, 'G', buf, size, buf[1]);
    } else if (reportId == ZS_LONG_REPORT_ID && size == ZS_LONG_REPORT_SIZE) {
        /* The opcode is taken before NextChunk, which may end the answer. The log therefore shows
           the opcode being answered even when a fault changes the one in the chunk. */
        uint8_t opcode = m->answerActive ? m->answerOpcode : m->lastOpcode;
        if (!NextChunk(m, buf)) {
            Log(m, 'G', &reportId, 1, opcode);
            return 0;
        }
        Log(m, 'G', buf, size, opcode);
    } else {
        /* Another declared feature report: its id and zeros. */
        buf[0] = reportId;
        Log(m, 'G', buf, size, 0);
    }
    *written = size;
    return 1;
}

int ZsModelSetFeature(ZsModel* m, const uint8_t* buf, unsigned len) {
    uint8_t reportId = len ? buf[0] : 0, opcode, arg;
    unsigned size = m->featureSize[reportId];
    if (!size || len < size) return 0;
    /* The refusal comes before the log and any state change, so unlike a failed read, a failed
       write leaves no log entry. */
    if (TakeStatusFault(m, ZOVSIM_STATUS_FAIL_SET)) return 0;
    Log(m, 'S', buf, len, len > 1 ? buf[1] : 0);
    /* Writes to other declared reports succeed and are logged, but change nothing else. */
    if (reportId != ZS_COMMAND_REPORT_ID || size != ZS_COMMAND_REPORT_SIZE) return 1;
    opcode = buf[1];
    arg = buf[3];
    m->lastOpcode = opcode;
    /* A result set by a test wins over the default. It is only reported: the command below is
       carried out even when the result is an error. */
    m->lastResult = m->resultGiven[opcode] ? m->results[opcode] : KnownOpcode(m, opcode) ? 0 : ZS_RESULT_UNKNOWN_OPCODE;
    /* Every command drops an unfinished answer or running script, including commands that have no
       long answer themselves. */
    m->answerActive = 0;
    m->scriptActive = 0;
    /* An armed script waits through commands without a long answer. As StartAnswer is skipped, an
       armed long fault stays waiting for the next answer built by the model. */
    if (m->scriptArmed && HasLongAnswer(m, opcode)) {
        /* The script answers this request instead of the model. */
        m->scriptArmed = 0;
        m->scriptActive = 1;
        m->scriptPos = 0;
        return 1;
    }
    if (opcode == ZS_OP_START_SEARCH) {
        /* A new search for a class forgets that class's device; the other class is left alone. */
        uint8_t cls;
        m->searchFlags = arg & (ZS_CLASS_MOUSE | ZS_CLASS_KEYBOARD);
        /* The shift relies on the classes being single bits with the mouse's as the lower one. */
        for (cls = ZS_CLASS_MOUSE; cls <= ZS_CLASS_KEYBOARD; cls <<= 1) {
            uint8_t autopairing, provisioned;
            if (!(m->searchFlags & cls)) continue;
            ClassBits(cls, &autopairing, &provisioned);
            m->status &= (uint8_t)~(autopairing | provisioned);
            ForgetDevice(m, cls);
        }
        /* A search for no class stops the searching but, unlike the end-search command, leaves
           pairings in progress. */
        if (m->searchFlags) m->status |= ZS_STATUS_SEARCHING;
        else m->status &= (uint8_t)~ZS_STATUS_SEARCHING;
    } else if (opcode == ZS_OP_END_SEARCH) {
        /* Ending the search also ends pairings still in progress. */
        m->searchFlags = 0;
        m->status &= (uint8_t)~(ZS_STATUS_SEARCHING | ZS_STATUS_MS_AUTOPAIRING | ZS_STATUS_KB_AUTOPAIRING);
    } else if (HasLongAnswer(m, opcode)) {
        StartAnswer(m, opcode);
    }
    return 1;
}

/* Returns 1 when the command was applied and 0 when it was refused. Each check comes before the
   first change, so a refused command leaves the model as it was. */
int ZsModelCommand(ZsModel* m, const ZOVSIM_COMMAND* cmd) {
    uint8_t cls = (uint8_t)cmd->arg[0], autopairing, provisioned;
    unsigned i;
    int classCommand = cmd->code == ZOVSIM_CMD_FIND || cmd->code == ZOVSIM_CMD_CONNECT ||
                       cmd->code == ZOVSIM_CMD_DROP || cmd->code == ZOVSIM_CMD_END_PAIRING;
    /* For these four commands arg[0] is a class. Elsewhere it may be an opcode, a status or a
       count, so it must not go through the class check. */
    if (classCommand) {
        if (cls != ZS_CLASS_MOUSE && cls != ZS_CLASS_KEYBOARD) return 0;
        ClassBits(cls, &autopairing, &provisioned);
    } else {
        autopairing = provisioned = 0;
    }
    switch (cmd->code) {
    case ZOVSIM_CMD_SET_STATUS:
        /* This sets the status byte alone. Turning on the searching bit here does not make a
           device findable, because searchFlags still lacks its class. */
        m->status = (uint8_t)cmd->arg[0];
        return 1;
    case ZOVSIM_CMD_FIND:
        /* A device can only be found while the dongle searches for its class. */
        if (!(m->status & ZS_STATUS_SEARCHING) || !(m->searchFlags & cls)) return 0;
        m->status |= autopairing;
        return 1;
    case ZOVSIM_CMD_CONNECT:
        /* Connecting needs a pairing in progress, or a search for the class (found and connected at once). */
        if (!(m->status & autopairing) && !((m->status & ZS_STATUS_SEARCHING) && (m->searchFlags & cls))) return 0;
        /* The longest name is one byte shorter than its field. ForgetDevice then zeroes the field,
           which leaves the copied name terminated. */
        if (cmd->length >= ZOVSIM_NAME_BYTES) return 0;
        ForgetDevice(m, cls);
        if (cls == ZS_CLASS_MOUSE) {
            memcpy(m->mouseName, cmd->data, cmd->length);
            memcpy(m->mouseAddress, cmd->address, 6);
        } else {
            memcpy(m->keyboardName, cmd->data, cmd->length);
            memcpy(m->keyboardAddress, cmd->address, 6);
        }
        /* The searching bit and searchFlags stay, so a device of the other class can still be
           found in the same search. */
        m->status = (uint8_t)((m->status & ~autopairing) | provisioned);
        return 1;
    case ZOVSIM_CMD_DROP:
        /* Dropping is accepted even when nothing is connected, and it does not end a pairing in
           progress. */
        m->status &= (uint8_t)~provisioned;
        ForgetDevice(m, cls);
        return 1;
    case ZOVSIM_CMD_END_PAIRING:
        if (!(m->status & autopairing)) return 0;
        m->status &= (uint8_t)~autopairing;
        return 1;
    case ZOVSIM_CMD_SET_RESULT:
        /* The result shows up from the next command with this opcode on; lastResult is not
           touched. */
        m->results[(uint8_t)cmd->arg[0]] = (uint8_t)cmd->arg[1];
        m->resultGiven[(uint8_t)cmd->arg[0]] = 1;
        return 1;
    case ZOVSIM_CMD_SET_ANSWER: {
        uint8_t opcode = (uint8_t)cmd->arg[0];
        ZsAnswerOverride* o = FindOverride(m, opcode);
        if (cmd->arg[1]) {   /* back to the answer built from the state */
            if (o) o->inUse = 0;
            return 1;
        }
        if (cmd->length > ZOVSIM_ANSWER_BYTES) return 0;
        /* A free slot is sought only when the opcode has none yet. With all slots taken, existing
           overrides can still be replaced but a new opcode is refused. */
        for (i = 0; !o && i < ZS_MAX_OVERRIDES; ++i)
            if (!m->overrides[i].inUse) o = &m->overrides[i];
        if (!o) return 0;
        o->inUse = 1;
        o->opcode = opcode;
        o->length = cmd->length;
        /* An answer already being read does not change, because StartAnswer works on its own copy. */
        memcpy(o->data, cmd->data, cmd->length);
        return 1;
    }
    case ZOVSIM_CMD_LONG_FAULT:
        if (cmd->arg[0] > ZOVSIM_FAULT_FAIL_READ) return 0;
        /* The fault waits here until StartAnswer builds the next answer; one already under way
           keeps its own. */
        m->longFault = cmd->arg[0];
        m->longFaultValue = cmd->arg[1];
        m->longFaultChunk = cmd->arg[2];
        return 1;
    case ZOVSIM_CMD_STATUS_FAULT:
        if (cmd->arg[0] > ZOVSIM_STATUS_FAIL_SET) return 0;
        m->statusFault = cmd->arg[0];
        m->statusFaultValue = cmd->arg[1];
        m->statusFaultCount = cmd->arg[2];
        if (m->statusFaultCount == 0) m->statusFault = ZOVSIM_STATUS_OK;
        return 1;
    case ZOVSIM_CMD_HOLD:
        if (cmd->arg[0] > ZOVSIM_HOLD_SILENT) return 0;
        m->holdKind = cmd->arg[0];
        m->holdSkip = cmd->arg[1];
        return 1;
    case ZOVSIM_CMD_RELEASE:
        /* The bus driver answers the held requests; nothing new is held after this. */
        m->holdKind = ZOVSIM_HOLD_NONE;
        m->holdSkip = 0;
        return 1;
    case ZOVSIM_CMD_DELAY:
        m->delayMs = cmd->arg[0];
        return 1;
    case ZOVSIM_CMD_SCRIPT_CHUNKS:
        /* The length must match the chunk count exactly. Zero chunks are refused because the end
           test in ZsModelGetFeature, made after the increment, would not match a count of 0. */
        if (cmd->arg[0] == 0 || cmd->arg[0] > ZOVSIM_MAX_SCRIPT_CHUNKS ||
            cmd->length != cmd->arg[0] * ZS_LONG_REPORT_SIZE)
            return 0;
        memcpy(m->script, cmd->data, cmd->length);
        m->scriptCount = cmd->arg[0];
        m->scriptRepeat = cmd->arg[1] != 0;
        m->scriptArmed = 1;
        /* A script still running would continue with the new bytes at its old position, so it is
           stopped until a request starts the new one. */
        m->scriptActive = 0;
        return 1;
    case ZOVSIM_CMD_CLEAR_LOG:
        m->logTotal = 0;
        memset(m->log, 0, sizeof m->log);
        return 1;
    case ZOVSIM_CMD_RESET:
        ZsModelReset(m);
        return 1;
    default:
        return 0;
    }
}

void ZsModelFillState(const ZsModel* m, ZOVSIM_STATE* s) {
    s->status = m->status;
    s->lastOpcode = m->lastOpcode;
    s->lastResult = m->lastResult;
    s->searchFlags = m->searchFlags;
    s->heldRequests = m->heldRequests;
    s->featureRequests = m->featureRequests;
    memcpy(s->mouseAddress, m->mouseAddress, 6);
    memcpy(s->keyboardAddress, m->keyboardAddress, 6);
    memcpy(s->mouseName, m->mouseName, sizeof s->mouseName);
    memcpy(s->keyboardName, m->keyboardName, sizeof s->keyboardName);
}

void ZsModelFillLog(const ZsModel* m, ZOVSIM_LOG* out) {
    uint32_t count = m->logTotal < ZOVSIM_LOG_ENTRIES ? m->logTotal : ZOVSIM_LOG_ENTRIES;
    /* Entries come out oldest first. If the ring had 4 slots and 6 entries had been logged, first
       would be 2 and the slots read would be 2, 3, 0 and 1, with sequences 3 to 6. A total above
       count shows that entries were overwritten. */
    uint32_t first = m->logTotal - count, i;
    out->total = m->logTotal;
    out->count = count;
    for (i = 0; i < count; ++i) out->entries[i] = m->log[(first + i) % ZOVSIM_LOG_ENTRIES];
}
