// Client of the simulated dongle: plugs simulated HID devices into the simulator's bus driver and drives the
// dongle's firmware model, for tests, the demo and QA. Works from 32- and 64-bit processes (the bus driver
// is 64-bit; requests go through DeviceIoControl on its control device). Every call returns false (or 0 /
// empty) when the bus is not installed or the child does not exist.
//
// Typical test:
//     zovsim::ScopedChild dongle(zovsim::Variant::Standard);   // plugged, HID interface present
//     ASSERT_TRUE(dongle.ok());
//     zovsim::Press(dongle.id());                            // completes the 0x7D input report 01 00
//     auto log = zovsim::Log(dongle.id());                   // feature reports the host sent, in order
// A child argument of 0 means the oldest dongle that is plugged.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/zovsim_dongle.h"

namespace zovsim {

using Child = uint32_t;   // id of a bus child; 0 = none (or, as an argument, the oldest plugged dongle)

// Class bits as the dongle uses them (search flags, status pairs, failure byte).
enum class Kind : uint8_t { Mouse = ZS_CLASS_MOUSE, Keyboard = ZS_CLASS_KEYBOARD };

// Report and opcode values of the dongle's protocol (the simulator's one list of them).
constexpr uint8_t kCommandReportId = ZS_COMMAND_REPORT_ID;
constexpr uint8_t kLongReportId = ZS_LONG_REPORT_ID;
constexpr uint8_t kEventReportId = ZS_EVENT_REPORT_ID;
constexpr uint8_t kOpStartSearch = ZS_OP_START_SEARCH;
constexpr uint8_t kOpEndSearch = ZS_OP_END_SEARCH;
constexpr uint8_t kOpDeviceAddresses = ZS_OP_DEVICE_ADDRESSES;
constexpr uint8_t kOpMouseName = ZS_OP_MOUSE_NAME;
constexpr uint8_t kOpKeyboardName = ZS_OP_KEYBOARD_NAME;
constexpr uint8_t kLongMoreBit = ZS_LONG_MORE_BIT;       // byte 4 of a long chunk: another chunk follows
constexpr uint8_t kLongChunkBytes = ZS_LONG_CHUNK_DATA;
// Status byte bits (byte 3 of the command report read).
constexpr uint8_t kStatusUhe = ZS_STATUS_UHE;
constexpr uint8_t kStatusSearching = ZS_STATUS_SEARCHING;
constexpr uint8_t kStatusKbAutopairing = ZS_STATUS_KB_AUTOPAIRING;
constexpr uint8_t kStatusMsAutopairing = ZS_STATUS_MS_AUTOPAIRING;
constexpr uint8_t kStatusKbProvisioned = ZS_STATUS_KB_PROVISIONED;
constexpr uint8_t kStatusMsProvisioned = ZS_STATUS_MS_PROVISIONED;
// Where the two addresses sit in the data of the 0x20 answer, and its default length.
constexpr size_t kMouseAddressOffset = ZS_MOUSE_ADDRESS_AT;
constexpr size_t kKeyboardAddressOffset = ZS_KEYBOARD_ADDRESS_AT;
constexpr size_t kAddressAnswerBytes = ZS_ADDRESS_ANSWER_BYTES;

// Vendor id and the usage ranges of the feature reports, in descriptor order.
struct Range { uint8_t reportId; uint16_t usageMin; uint16_t usageMax; };
struct DongleLayout {
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x7A01;
    uint16_t version = 0x0100;
    std::vector<Range> featureRanges;   // at most 4
    bool eventReport = true;            // declare the input report 0x7D (two 8-bit values)
};

enum class Variant {
    Standard,             // 0x7F 0xFC00-0xFC02, 0x7E 0xFC04-0xFC1E, input 0x7D
    VendorMicrosoft,      // the standard layout with vendor id 0x045E
    RefusedRange,         // 0x7F 0xFC30-0xFC32, 0x7E 0xFC34-0xFC4E
    RefusedThenStandard,  // 0x7F 0xFC30-0xFC32, 0x7C 0xFC00-0xFC02, 0x7E 0xFC04-0xFC1E
    AltRanges,            // 0x7F 0xFC40-0xFC42, 0x7E 0xFC44-0xFC5E
    AltLongRange,         // 0x7F 0xFC00-0xFC02, 0x7E 0xFC34-0xFC4E
    OneFeatureCap,        // 0x7F 0xFC00-0xFC02 only: fewer than two feature value caps
    OtherReportIds,       // the standard ranges on reports 0x7B (0xFC00-0xFC02) and 0x7C (0xFC04-0xFC1E)
};
DongleLayout Layout(Variant variant);           // the layout a variant plugs

// Faults of the next long answer (cleared when that answer has been read out).
enum class LongFault : uint32_t {
    None = 0,
    ReportId,     // byte 0 of chunk `chunk` becomes value
    Opcode,       // byte 1 becomes value
    Offset,       // the offset of chunk `chunk` is off by value
    CountByte,    // byte 4 (count and more-bit) of chunk `chunk` becomes value (e.g. 0x58)
    CountZero,    // chunk `chunk` carries count 0 and no more-bit
    Endless,      // every chunk announces another, without end (repeats the data)
    ExtraBytes,   // value bytes are appended to the answer (0xEE filler)
    FailRead,     // the read of chunk `chunk` fails
};
// Faults of the command report (status) read.
enum class StatusFault : uint32_t {
    None = 0,
    FailRead,     // the next `count` reads of 0x7F fail
    Opcode,       // the next `count` reads of 0x7F report opcode value instead of the last one
    FailSet,      // the next `count` SET_FEATURE requests fail
};

// Feature requests the dongle leaves unanswered until Release (a stalled dongle).
enum class Hold : uint32_t {
    None = 0,
    CommandRead,    // the next read of the command report 0x7F (a status, a command's read-back)
    CommandWrite,   // the next write of the command report 0x7F (a command, a long answer's request)
    LongRead,       // the next read of the long report 0x7E (a chunk)
    Any,            // the next feature request of any kind
    Silent,         // every feature request from now on (after `answeredFirst` more): the dongle stops answering
};
constexpr size_t kLongReportBytes = ZS_LONG_REPORT_SIZE;
using LongChunk = std::array<uint8_t, kLongReportBytes>;   // one long report 0x7E exactly as read
constexpr size_t kMaxScriptChunks = 18;

struct State {
    bool plugged = false;          // on the bus
    bool started = false;          // the HID stack started the device
    uint32_t pendingReads = 0;     // input report reads the HID class driver has waiting at the device
    uint32_t queuedInputs = 0;     // input reports waiting for a read
    uint32_t inputsDelivered = 0;  // input reports handed to the HID class driver
    uint8_t status = 0, lastOpcode = 0, lastResult = 0, searchFlags = 0;
    uint8_t mouseAddress[6] = {}, keyboardAddress[6] = {};
    std::string mouseName, keyboardName;
    std::wstring deviceId, instanceId;   // of the bus child (the HID child is HID\<last part>\<instance>)
    uint32_t heldRequests = 0;     // feature requests held unanswered or waiting out the answer delay
    uint32_t featureRequests = 0;  // feature requests that reached the dongle since it was plugged
};

struct LogEntry {
    uint32_t sequence;   // 1, 2, ... since the last ClearLog
    char direction;      // 'S' = SET_FEATURE from the host, 'G' = GET_FEATURE
    uint8_t reportId;
    uint8_t opcode;      // byte 1 sent, or the opcode a read answered for
    uint8_t byte2;
    uint8_t argument;    // byte 3 sent (search flags for 0x17)
    uint8_t length;      // buffer length the host passed
};

// --- the bus ---
bool Available();                                     // the bus driver is installed and answers
// The simulator ready for a test, a benchmark or a session: installed when it is not (Install's default
// folder), and every child an earlier user left plugged removed. False with LastError saying which step.
bool Ready();
bool Install(const std::wstring& driverDir = L"");    // installs bus + minidriver (.inf/.sys in driverDir, default: found beside the exe or in ..\..\x64\bin)
bool Remove();                                        // removes every child, waits until the PnP manager is done with them, removes the bus device
std::string LastError();                              // which step of the last failed Install/Plug/Remove failed, and why
// For programs that need one standard dongle and nothing else (the benchmarks): Ready, then Plug. An empty
// child when either failed; the line printed to out then says which.
Child ReadyWithOneDongle(FILE* out);
bool UnplugAll(uint32_t waitMs = 5000);               // removes every child and waits for their interfaces to go
std::vector<Child> Children();                        // children currently plugged
// Which child a call with this argument acts on (0: the oldest plugged dongle), and what it is; 0 and
// ChildKind::None when there is no such child. Unplugged children that the bus still knows count.
enum class ChildKind { None, Dongle, BluetoothKeyboard, BluetoothMouse, Plain };
Child Resolve(Child child = 0);
ChildKind KindOf(Child child = 0);
bool SetRadio(bool present);                          // a Bluetooth radio interface (GUID_BTHPORT_DEVICE_INTERFACE) arrives / leaves
// The PnP manager's removal of the child's stack waits ms (at most 5000) at its PDO, after its HID interface
// has gone: a PnP manager that is slow to finish removing a child.
bool SlowRemoval(uint32_t ms, Child child = 0);

// --- plugging ---
Child Plug(Variant variant = Variant::Standard, uint32_t waitMs = 5000);  // waits for the HID interface
Child Plug(const DongleLayout& layout, uint32_t waitMs = 5000);   // custom layout; waits for the HID interface
bool Unplug(Child child = 0, uint32_t waitMs = 5000); // surprise removal: pending reads fail, interface goes
bool Replug(Child child, uint32_t waitMs = 5000);     // the same child back, same ids and interface path
// A Bluetooth HID-style keyboard or mouse: bus child BTHENUM\{00001124-...}_VID&0002vvvv_PID&pppp\<instanceId>,
// HID child HID\{00001124-...}_VID&0002vvvv_PID&pppp\<instanceId>. With the default ids (vendor 0x1209, product
// 0x7A10 keyboard / 0x7A11 mouse) the HID child is a Keyboard / Mouse class device; other ids leave it a HIDClass
// device. Either way Wine's HID class driver gives it the keyboard / mouse device interface. productId 0 = the kind's default.
constexpr uint16_t kBluetoothVendorId = 0x1209;
constexpr uint16_t kBluetoothKeyboardProductId = 0x7A10;
constexpr uint16_t kBluetoothMouseProductId = 0x7A11;
Child PlugBluetooth(Kind kind, const std::wstring& instanceId, uint16_t vendorId = kBluetoothVendorId,
                    uint16_t productId = 0, uint32_t waitMs = 5000);
std::vector<Child> PlugPlain(unsigned count, uint32_t waitMs = 10000);  // plain vendor HID devices (no dongle caps)
std::wstring InterfacePath(Child child = 0);          // HID interface path of the child, empty when absent
// The device interfaces present of a class, in SetupAPI's enumeration order (the order discovery sees them),
// each with its device's instance id: the simulated devices and every other one of the machine.
enum class InterfaceClass { Hid, Keyboard, Mouse, BluetoothRadio };
struct DeviceInterface {
    std::wstring path;
    std::wstring instanceId;
};
std::vector<DeviceInterface> Interfaces(InterfaceClass interfaceClass = InterfaceClass::Hid);
bool WaitForInterface(Child child, bool present, uint32_t waitMs);      // until it appears / disappears

// --- the dongle's input report 0x7D ---
bool Press(Child child = 0);                          // button: 7D 01 00
bool Fail(uint8_t failureBits, Child child = 0);      // connection failure: 7D 00 bits
bool Event(uint8_t byte1, uint8_t byte2, Child child = 0);  // any report 7D byte1 byte2
// The same, returning once the report has been handed to the HID class driver, which passes it on to every
// handle open at that moment: from then on "nobody saw it" can be checked. False when it was not sent or not
// taken within waitMs. (The class driver keeps a read of its own waiting at the device whether or not any
// handle reads, so this says nothing about a reader.)
bool EventDelivered(uint8_t byte1, uint8_t byte2, Child child = 0, uint32_t waitMs = 5000);
bool PressDelivered(Child child = 0, uint32_t waitMs = 5000);
// Until `count` input reports have been handed to the HID class driver since the child was plugged.
bool WaitForDelivered(uint32_t count, uint32_t waitMs = 5000, Child child = 0);

// --- the firmware model ---
bool SetStatus(uint8_t status, Child child = 0);      // the whole status byte, as the next reads return it
bool GetState(State& state, Child child = 0);
uint8_t Status(Child child = 0);                      // status byte (0 when unavailable)
bool Find(Kind kind, Child child = 0);                // a searched-for device is found: XX_Autopairing (only while searching for it)
bool Connect(Kind kind, const std::string& name, const uint8_t address[6], Child child = 0);  // XX_Provisioned, clears Autopairing
bool Drop(Kind kind, Child child = 0);                // the connected device goes away: clears XX_Provisioned, name, address
bool EndPairing(Kind kind, Child child = 0);          // pairing ends without a connection: clears XX_Autopairing
bool SetResult(uint8_t opcode, uint8_t result, Child child = 0);   // result byte reported after that opcode (0x18: end search)
bool SetAnswer(uint8_t opcode, const std::vector<uint8_t>& data, Child child = 0);  // the long answer for opcode, as given
bool ResetAnswer(uint8_t opcode, Child child = 0);    // back to the answer built from the model's state
bool InjectLongFault(LongFault fault, uint8_t value = 0, uint8_t chunk = 0, Child child = 0);
bool InjectStatusFault(StatusFault fault, uint8_t value = 0, uint32_t count = 1, Child child = 0);
bool ResetModel(Child child = 0);                     // status UHE, no devices, no faults, default answers; held requests answered

// --- a dongle that stalls or is slow ---
// The next request of a kind (after `answeredFirst` more of that kind were answered) is held unanswered; Silent
// holds every request until Release.
bool HoldNext(Hold kind, uint32_t answeredFirst = 0, Child child = 0);
bool Release(Child child = 0);                        // answers every held request now; nothing new is held
bool SetDelay(uint32_t ms, Child child = 0);          // each feature request is answered ms after it arrived (0: at once)
// The next long answer is played from these chunks as they are (at most 18); with repeat they start over
// after the last one, without end.
bool ScriptLongAnswer(const std::vector<LongChunk>& chunks, bool repeat = false, Child child = 0);
// Until `count` requests are held (or waiting out the delay) at the dongle.
bool WaitForHeld(uint32_t count, uint32_t waitMs = 5000, Child child = 0);

// --- the report log ---
std::vector<LogEntry> Log(Child child = 0);           // every feature report of the host, oldest first
std::vector<LogEntry> SentCommands(Child child = 0);  // only the SET_FEATURE entries
bool ClearLog(Child child = 0);

// Unplugs on destruction; for tests.
class ScopedChild {
public:
    explicit ScopedChild(Variant variant = Variant::Standard) : id_(Plug(variant)) {}
    explicit ScopedChild(const DongleLayout& layout) : id_(Plug(layout)) {}
    explicit ScopedChild(Child adopted) : id_(adopted) {}
    ~ScopedChild() { if (id_) Unplug(id_); }
    ScopedChild(const ScopedChild&) = delete;
    ScopedChild& operator=(const ScopedChild&) = delete;
    bool ok() const { return id_ != 0; }
    Child id() const { return id_; }
    std::wstring path() const { return InterfacePath(id_); }
private:
    Child id_;
};

}  // namespace zovsim
