// CBTGeneralCfg: the general settings record. One table of value descriptors drives reading, writing,
// comparing and copying, so every value is handled by the same few lines.
#include "config/bt_general_cfg.h"

#include <cstddef>
#include <cstring>

namespace {

// The kind decides how a field's bytes are treated. Number and Bytes are copied, compared and
// written as raw bytes over the full field size. Text ends at its first zero unit, and what lies
// behind that unit in the field is ignored. Bytes has no default in the table and starts as the
// zeros the constructor writes.
enum class FieldKind : BYTE { Number, Text, Bytes };

// One row describes one value, and the constructor and the read, write, compare and copy methods
// loop over the rows. A new value therefore needs a field and a row at the matching position, but
// no new code in those methods.
struct ValueDescriptor {
    const wchar_t* name;         // registry value name, also the field's name
    FieldKind kind;
    // Used for writing alone: ReadValue neither asks for nor checks the stored type.
    DWORD writtenType;           // registry type WriteValues stores it with
    bool written;                // false: only ever read
    // Counted from the start of the GeneralCfgValues part, so an object pointer must be cast to
    // that type before the offset is added.
    unsigned offset;             // of the field in GeneralCfgValues
    unsigned size;               // of the field, in bytes
    bool compared;               // takes part in IsEqual and CopyFrom
    // Without a preset, a missing value keeps what the field already held: the default on a fresh
    // record, or the result of an earlier Load. With one, a value deleted from the registry stops
    // counting at the next read: a TxPowerHigh of 5 in memory goes back to 0.
    bool presetBeforeRead;       // set to presetValue before each read, so a missing value yields that
    DWORD presetValue;
    // Applied once, by the constructor; a later read does not return to it.
    DWORD defaultNumber;
    const wchar_t* defaultText;  // texts only
};

constexpr bool COMPARED = true;
constexpr bool NOT_COMPARED = false;

// Expands to two initialisers, offset and then size. The rows are filled by position, so the
// member order of ValueDescriptor and the order in these macros must change together.
#define CFG_FIELD_AT(field) offsetof(GeneralCfgValues, field), sizeof(GeneralCfgValues::field)
// The field's identifier is turned into the registry value name, so renaming a field also makes
// the record read and write a different value.
#define CFG_NUMBER(field, defaultValue, compared) \
    {L"" #field, FieldKind::Number, REG_DWORD, true, CFG_FIELD_AT(field), compared, false, 0, defaultValue, nullptr}
#define CFG_NUMBER_PRESET(field, defaultValue, compared, preset) \
    {L"" #field, FieldKind::Number, REG_DWORD, true, CFG_FIELD_AT(field), compared, true, preset, defaultValue, nullptr}
// REG_NONE is only a filler here: with written false, WriteValues skips the row and the type never
// reaches the registry.
#define CFG_READ_ONLY(field, defaultValue, compared, preset) \
    {L"" #field, FieldKind::Number, REG_NONE, false, CFG_FIELD_AT(field), compared, true, preset, defaultValue, nullptr}
#define CFG_TEXT(field, defaultValue, compared) \
    {L"" #field, FieldKind::Text, REG_SZ, true, CFG_FIELD_AT(field), compared, false, 0, 0, defaultValue}
#define CFG_BYTES(field, compared) \
    {L"" #field, FieldKind::Bytes, REG_BINARY, true, CFG_FIELD_AT(field), compared, false, 0, 0, nullptr}

// The persisted layout of the record, in its order: name, default, compared and copied, preset.
constexpr ValueDescriptor kValues[] = {
    CFG_NUMBER(MinorClass,                                       4, COMPARED),
    CFG_TEXT(DeviceName,                                         L"", COMPARED),
    CFG_NUMBER(SecurityType,                                     2, COMPARED),
    CFG_NUMBER(UseFixedPin,                                      0, COMPARED),
    CFG_NUMBER(MaxSimultConnections,                             1, COMPARED),
    CFG_NUMBER(PowerLevel,                                       1, COMPARED),
    CFG_NUMBER(DontShowAdvanced,                                 1, NOT_COMPARED),
    CFG_READ_ONLY(ForceDevClassMajor,                            0, COMPARED, 0),
    CFG_READ_ONLY(ForceDevClassMinor,                            0, COMPARED, 0),
    CFG_NUMBER_PRESET(TxPowerHigh,                               0, NOT_COMPARED, 0),
    CFG_NUMBER_PRESET(TxPowerMedium,                             0, NOT_COMPARED, 0),
    CFG_NUMBER_PRESET(TxPowerLow,                                0, NOT_COMPARED, 0),
    CFG_TEXT(UnnamedDeviceName,                                  L"<No Name>", COMPARED),
    CFG_TEXT(PinCode,                                            L"", COMPARED),
    CFG_NUMBER(NoSleepingWhileConnected,                         0, COMPARED),
    CFG_NUMBER(ShowSvcWizardOnStartup,                           1, COMPARED),
    CFG_NUMBER(ShowBtExhangeFldrChgDlg,                          1, COMPARED),
    CFG_NUMBER(ShowHandsFreeNotConnected,                        1, NOT_COMPARED),
    CFG_NUMBER(ShowHandsFreeNotConfigured,                       1, NOT_COMPARED),
    CFG_TEXT(DefaultStatusDll,                                   L"", COMPARED),
    CFG_TEXT(DefaultPropertiesDll,                               L"", COMPARED),
    CFG_TEXT(StartDeviceMenuString,                              L"", COMPARED),
    CFG_TEXT(StopDeviceMenuString,                               L"", COMPARED),
    CFG_TEXT(DeviceDownMenuString,                               L"", COMPARED),
    CFG_TEXT(DeviceDownDlgTextString,                            L"", COMPARED),
    CFG_TEXT(DeviceDownDisabledMenuString,                       L"", COMPARED),
    CFG_TEXT(DeviceDownDisabledDlgTextString,                    L"", COMPARED),
    CFG_TEXT(DeviceStillDisabledBubbleString,                    L"", COMPARED),
    CFG_NUMBER(DisplayTrayDeviceDisable,                         1, COMPARED),
    CFG_READ_ONLY(UseRFCOMMAuth,                                 1, COMPARED, 1),
    CFG_NUMBER(ShowHardwareInstallWindow,                        1, COMPARED),
    CFG_BYTES(KeyCreationTime,                                   COMPARED),
    CFG_NUMBER(ShowBluetoothAddress,                             0, COMPARED),
    CFG_NUMBER(ExtendedSettingsMask,                             0, COMPARED),
    CFG_TEXT(WizardLink,                                         L"", COMPARED),
    CFG_TEXT(WizardLogo,                                         L"", COMPARED),
    CFG_TEXT(WizardLeftBmp,                                      L"", COMPARED),
    CFG_TEXT(MSFtpWizardLink,                                    L"", NOT_COMPARED),
    CFG_TEXT(DefaultInputCharset,                                L"", COMPARED),
    CFG_TEXT(DefaultOutputCharset,                               L"", COMPARED),
    CFG_NUMBER(ActiveSyncAutoConfig,                             0, NOT_COMPARED),
    CFG_NUMBER(TallmireMaxRetryInquiryNumberValue,               3, COMPARED),
    CFG_NUMBER(TallmireMessageShowTimeMs,                        15000, COMPARED),
    CFG_NUMBER(ServerID,                                         0, NOT_COMPARED),
    CFG_NUMBER(KeyIndication,                                    1, COMPARED),
    CFG_NUMBER(PinCodeWord,                                      0, NOT_COMPARED),
    CFG_NUMBER(DeviceInactivityDuration,                         60, COMPARED),
    CFG_NUMBER(HidInactiveThreshold,                             6, COMPARED),
    CFG_TEXT(Manufacturer,                                       L"", COMPARED),
    CFG_NUMBER(EnableHidAudioCoexistenceWarnings,                0, COMPARED),
    CFG_NUMBER(ConfigViaControlPanelOnly,                        0, COMPARED),
    CFG_NUMBER(TieBtDeviceNameToComputerName,                    0, COMPARED),
    CFG_NUMBER(BitMaskShowAllowWakeup,                           32, COMPARED),
    CFG_NUMBER(MinPINLength,                                     0, COMPARED),
    CFG_NUMBER(ServerStopped,                                    0, COMPARED),
    CFG_NUMBER(NoDeviceNoTrayIcon,                               0, COMPARED),
    CFG_NUMBER(DoNotIntegrateSkype,                              0, COMPARED),
    CFG_NUMBER(EnableSkypeVR,                                    0, NOT_COMPARED),
    CFG_NUMBER(VoiceRecoTrainingDone,                            0, NOT_COMPARED),
    CFG_NUMBER(DoNotIntegrateAvaya,                              0, COMPARED),
    CFG_NUMBER(LaunchWizardAfterInstall,                         0, COMPARED),
    CFG_NUMBER(DynamicTrayIcon,                                  0, COMPARED),
    CFG_NUMBER(ShowFtpOppCplPage,                                1, NOT_COMPARED),
    CFG_NUMBER(ShowAudioCplPage,                                 0, NOT_COMPARED),
    CFG_NUMBER(ShowDunCplPage,                                   0, NOT_COMPARED),
    CFG_NUMBER(ShowLocalServicesPage,                            1, NOT_COMPARED),
    CFG_NUMBER(ShowVdpCplPage,                                   0, NOT_COMPARED),
    CFG_NUMBER(ShowPimChangedDlg,                                1, NOT_COMPARED),
    CFG_NUMBER(CreateDesktopShortcuts,                           1, COMPARED),
    CFG_NUMBER(CreateStartMenuShortcuts,                         1, COMPARED),
    CFG_NUMBER(SCMS_T,                                           2, COMPARED),
    CFG_NUMBER(LastErrCounter,                                   0, COMPARED),
    CFG_NUMBER(FtpGet,                                           0, COMPARED),
    CFG_NUMBER(UnplugAudioDeviceWhenNotConnected,                1, COMPARED),
    CFG_NUMBER(ShowUIAfterPairing,                               1, COMPARED),
    CFG_NUMBER(RecoveryButtonProcessing,                         1, COMPARED),
};

#undef CFG_FIELD_AT
#undef CFG_NUMBER
#undef CFG_NUMBER_PRESET
#undef CFG_READ_ONLY
#undef CFG_TEXT
#undef CFG_BYTES

constexpr size_t kValueCount = sizeof(kValues) / sizeof(kValues[0]);

// The three counting functions and the two checks below serve the static_asserts, so a table that
// breaks their rules stops the build instead of failing at run time.
constexpr size_t CountWritten() {
    size_t n = 0;
    for (const ValueDescriptor& d : kValues) n += d.written ? 1 : 0;
    return n;
}
constexpr size_t CountCompared() {
    size_t n = 0;
    for (const ValueDescriptor& d : kValues) n += d.compared ? 1 : 0;
    return n;
}
constexpr size_t CountPreset() {
    size_t n = 0;
    for (const ValueDescriptor& d : kValues) n += d.presetBeforeRead ? 1 : 0;
    return n;
}
// Each field lies behind the one before it, inside the structure, with the width its kind implies.
constexpr bool FieldsInOrder() {
    unsigned end = 0;
    for (const ValueDescriptor& d : kValues) {
        // A gap is allowed, since alignment may leave one, but an overlap or a swapped row is not.
        // After a number at offset 8, end is 12, so the next row may start at 12 or later.
        if (d.offset < end) return false;
        if (d.kind == FieldKind::Number && d.size != sizeof(DWORD)) return false;
        if (d.kind == FieldKind::Bytes && d.size != KEY_CREATION_TIME_BYTES) return false;
        // StoreText needs room for at least the terminator, and the divisions by the unit size
        // must leave no remainder.
        if (d.kind == FieldKind::Text && (d.size % sizeof(wchar_t) != 0 || d.size == 0)) return false;
        end = d.offset + d.size;
    }
    return end <= sizeof(GeneralCfgValues);
}
// Adding, dropping or reclassifying a row means adjusting these totals on purpose. They depend on
// each other: 76 values less 3 read-only ones gives 73 written, and 76 less 18 gives 58 compared.
// The six presets are the three read-only values and the three TxPower ones.
static_assert(kValueCount == 76, "the record holds 76 values");
static_assert(CountWritten() == 73, "three values are only read");
static_assert(CountCompared() == 58, "18 values take no part in IsEqual and CopyFrom");
static_assert(CountPreset() == 6, "six values are set before each read");
static_assert(FieldsInOrder(), "the table follows the fields of GeneralCfgValues");

// Largest field: a value is read into this first, so a failed read leaves the field untouched.
constexpr unsigned kLargestField = CFG_TEXT_UNITS * sizeof(wchar_t);
// ReadValue tells the registry the field's size, not its buffer's, and WriteValue copies up to a
// field's capacity into a local array. A field larger than kLargestField would overrun both.
constexpr bool FieldsFitBuffer() {
    for (const ValueDescriptor& d : kValues)
        if (d.size > kLargestField) return false;
    return true;
}
static_assert(FieldsFitBuffer(), "the read buffer holds every field");

// Returns capacity when no terminator is found, and never reads beyond it, so a full, unterminated
// field can be measured.
int TextLength(const wchar_t* text, int capacity) {
    int n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return n;
}

// At most capacity - 1 units are copied, which leaves a place for the terminator; capacity must be
// at least 1. Units behind the new terminator keep their old content.
void StoreText(wchar_t* field, int capacity, const wchar_t* text) {
    int n = TextLength(text, capacity - 1);
    std::memmove(field, text, n * sizeof(wchar_t));
    field[n] = 0;
}

// Texts can't be compared with memcmp over the whole field, because a shorter text leaves the rest
// of a longer one behind it. "PC" stored over "Headset" leaves "dset" after the terminator, yet
// must equal a "PC" in a zeroed field.
bool FieldsEqual(const ValueDescriptor& d, const BYTE* a, const BYTE* b) {
    if (d.kind != FieldKind::Text) return std::memcmp(a, b, d.size) == 0;
    const wchar_t* x = reinterpret_cast<const wchar_t*>(a);
    const wchar_t* y = reinterpret_cast<const wchar_t*>(b);
    int capacity = static_cast<int>(d.size / sizeof(wchar_t));
    for (int i = 0; i < capacity; ++i) {
        if (x[i] != y[i]) return false;
        if (x[i] == 0) return true;
    }
    return true;
}

void CopyField(const ValueDescriptor& d, BYTE* to, const BYTE* from) {
    if (d.kind == FieldKind::Text) {
        StoreText(reinterpret_cast<wchar_t*>(to), static_cast<int>(d.size / sizeof(wchar_t)),
                  reinterpret_cast<const wchar_t*>(from));
    } else {
        std::memmove(to, from, d.size);
    }
}

// The value's bytes land in the field as they are, whatever their registry type, as long as they fit. A
// value larger than the field (ERROR_MORE_DATA) or missing leaves the field as it was.
LONG ReadValue(HKEY key, const ValueDescriptor& d, BYTE* field) {
    BYTE buffer[kLargestField];
    // Goes in as the space the field offers and comes back as the number of bytes the value has.
    DWORD size = d.size;
    LONG status = RegQueryValueExW(key, d.name, nullptr, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) return status;
    if (size > d.size) return ERROR_MORE_DATA;
    // Only the bytes received are replaced. A 2-byte value stored for a number changes the first
    // two bytes of the DWORD and leaves the other two as they were.
    std::memcpy(field, buffer, size);
    if (d.kind == FieldKind::Text) {
        // Terminated right behind the data, or over the last unit when the data fills the whole field; a
        // trailing half unit is not a character and is dropped.
        wchar_t* text = reinterpret_cast<wchar_t*>(field);
        DWORD capacity = d.size / sizeof(wchar_t);
        DWORD units = size / sizeof(wchar_t);
        // An odd size is always below the even field size, so this index is inside the field. With
        // 5 bytes, units is 2, and text[2] = 0 overwrites the stray fifth byte.
        if (size % sizeof(wchar_t) != 0) {
            text[units] = 0;
        } else if (units == 0 || text[units - 1] != 0) {
            // Registry strings may be stored without a terminator. An empty value gives units 0
            // and so an empty text; a value that fills the field without a terminator loses its
            // last unit to it.
            text[units < capacity ? units : capacity - 1] = 0;
        }
    }
    return status;
}

LONG WriteValue(HKEY key, const ValueDescriptor& d, const BYTE* field) {
    if (d.kind != FieldKind::Text) return RegSetValueExW(key, d.name, 0, d.writtenType, field, d.size);
    // The text and its terminator, never more than the field holds.
    wchar_t text[CFG_TEXT_UNITS];
    int capacity = static_cast<int>(d.size / sizeof(wchar_t));
    // The local copy is certain to be terminated, so the length below is at most capacity - 1 and
    // the byte count can't exceed the field size.
    StoreText(text, capacity, reinterpret_cast<const wchar_t*>(field));
    // The terminator is counted, as REG_SZ data should include it: "<No Name>" has 9 units and is
    // written as 20 bytes, an empty text as 2.
    DWORD bytes = static_cast<DWORD>((TextLength(text, capacity) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, d.name, 0, d.writtenType, reinterpret_cast<const BYTE*>(text), bytes);
}

void StoreNumber(BYTE* field, DWORD value) { std::memcpy(field, &value, sizeof(value)); }

}  // namespace

// The record is given a subkey name, so Save writes straight to it without asking
// AllocateNumberedSubKey for a number.
CBTGeneralCfg::CBTGeneralCfg() : CBTCfg(L"Software\\KESTLOR\\BTConfig", L"General") {
    // The conversion yields the address of the GeneralCfgValues part alone, so the memset below
    // can't touch the virtual table pointer or the key path, name and root set by CBTCfg.
    GeneralCfgValues* values = this;
    std::memset(values, 0, sizeof(GeneralCfgValues));
    BYTE* base = reinterpret_cast<BYTE*>(values);
    for (const ValueDescriptor& d : kValues) {
        BYTE* field = base + d.offset;
        if (d.kind == FieldKind::Number) StoreNumber(field, d.defaultNumber);
        else if (d.kind == FieldKind::Text)
            StoreText(reinterpret_cast<wchar_t*>(field), static_cast<int>(d.size / sizeof(wchar_t)), d.defaultText);
    }
}

// Load calls this with the key open. A missing or oversized value doesn't stop the loop, so the
// other values are still read. The status returned is that of the last row, while Load itself
// reports only whether the key could be opened.
LONG CBTGeneralCfg::ReadValues(HKEY key) {
    BYTE* base = reinterpret_cast<BYTE*>(static_cast<GeneralCfgValues*>(this));
    LONG status = ERROR_SUCCESS;
    for (const ValueDescriptor& d : kValues) {
        BYTE* field = base + d.offset;
        // This writes a DWORD without looking at the kind, so a preset may be given to Number rows
        // only.
        if (d.presetBeforeRead) StoreNumber(field, d.presetValue);
        status = ReadValue(key, d, field);
    }
    return status;
}

// Called by CreateAndWrite for both Save and SaveAs. A failed write doesn't keep later rows from
// being written, and the status returned is that of the last written row.
LONG CBTGeneralCfg::WriteValues(HKEY key) {
    const BYTE* base = reinterpret_cast<const BYTE*>(static_cast<GeneralCfgValues*>(this));
    LONG status = ERROR_SUCCESS;
    for (const ValueDescriptor& d : kValues) {
        if (d.written) status = WriteValue(key, d, base + d.offset);
    }
    return status;
}

// Takes a CBTGeneralCfg, so it doesn't override CBTCfg::IsEqual, which compares the key location
// instead. Here the location plays no part: two records under different roots are equal when their
// compared values are, even if DontShowAdvanced differs.
int CBTGeneralCfg::IsEqual(const CBTGeneralCfg& other) {
    const BYTE* mine = reinterpret_cast<const BYTE*>(static_cast<const GeneralCfgValues*>(this));
    const BYTE* theirs = reinterpret_cast<const BYTE*>(static_cast<const GeneralCfgValues*>(&other));
    for (const ValueDescriptor& d : kValues) {
        if (d.compared && !FieldsEqual(d, mine + d.offset, theirs + d.offset)) return 0;
    }
    return 1;
}

// Uses the same rows as IsEqual. Values marked NOT_COMPARED, such as ServerID, and the record's
// own root, key path and name stay as they were, so a later Save still goes to this record's key.
void CBTGeneralCfg::CopyFrom(const CBTGeneralCfg& other) {
    if (&other == this) return;
    BYTE* mine = reinterpret_cast<BYTE*>(static_cast<GeneralCfgValues*>(this));
    const BYTE* theirs = reinterpret_cast<const BYTE*>(static_cast<const GeneralCfgValues*>(&other));
    for (const ValueDescriptor& d : kValues) {
        if (d.compared) CopyField(d, mine + d.offset, theirs + d.offset);
    }
}

int CBTGeneralCfg::operator!=(const CBTGeneralCfg& other) { return IsEqual(other) ? 0 : 1; }

int CBTGeneralCfg::operator==(const CBTGeneralCfg& other) { return IsEqual(other); }

// Plain assignment between two records comes here too, so it is not a full copy: it carries over
// only what CopyFrom does. It returns nothing, so assignments can't be chained.
void CBTGeneralCfg::operator=(const CBTGeneralCfg& other) { CopyFrom(other); }
