// CBTGeneralCfg: the general settings record of the Bluetooth stack, 76 values below
// HKEY_CURRENT_USER\Software\KESTLOR\BTConfig\General. The module acts on RecoveryButtonProcessing only;
// every other value is carried as data. The value names, widths and defaults are a persisted format.
#pragma once
#include <windows.h>
#include "config/bt_cfg.h"

// Capacities of the text values (UTF-16 units, terminator included).
enum : int {
    DEVICE_NAME_UNITS = 249,
    UNNAMED_DEVICE_NAME_UNITS = 51,
    PIN_CODE_UNITS = 16,
    CFG_TEXT_UNITS = 260,
};
enum : int { KEY_CREATION_TIME_BYTES = 8 };

// The values, one field each, named like the registry values and in the record's order. Kept as a plain
// structure so that the value table can address each field by its offset; every text is always terminated.
struct GeneralCfgValues {
    DWORD MinorClass;
    wchar_t DeviceName[DEVICE_NAME_UNITS];
    DWORD SecurityType;
    DWORD UseFixedPin;
    DWORD MaxSimultConnections;
    DWORD PowerLevel;
    DWORD DontShowAdvanced;
    DWORD ForceDevClassMajor;
    DWORD ForceDevClassMinor;
    DWORD TxPowerHigh;
    DWORD TxPowerMedium;
    DWORD TxPowerLow;
    wchar_t UnnamedDeviceName[UNNAMED_DEVICE_NAME_UNITS];
    wchar_t PinCode[PIN_CODE_UNITS];
    DWORD NoSleepingWhileConnected;
    DWORD ShowSvcWizardOnStartup;
    DWORD ShowBtExhangeFldrChgDlg;
    DWORD ShowHandsFreeNotConnected;
    DWORD ShowHandsFreeNotConfigured;
    wchar_t DefaultStatusDll[CFG_TEXT_UNITS];
    wchar_t DefaultPropertiesDll[CFG_TEXT_UNITS];
    wchar_t StartDeviceMenuString[CFG_TEXT_UNITS];
    wchar_t StopDeviceMenuString[CFG_TEXT_UNITS];
    wchar_t DeviceDownMenuString[CFG_TEXT_UNITS];
    wchar_t DeviceDownDlgTextString[CFG_TEXT_UNITS];
    wchar_t DeviceDownDisabledMenuString[CFG_TEXT_UNITS];
    wchar_t DeviceDownDisabledDlgTextString[CFG_TEXT_UNITS];
    wchar_t DeviceStillDisabledBubbleString[CFG_TEXT_UNITS];
    DWORD DisplayTrayDeviceDisable;
    DWORD UseRFCOMMAuth;
    DWORD ShowHardwareInstallWindow;
    BYTE KeyCreationTime[KEY_CREATION_TIME_BYTES];
    DWORD ShowBluetoothAddress;
    DWORD ExtendedSettingsMask;
    wchar_t WizardLink[CFG_TEXT_UNITS];
    wchar_t WizardLogo[CFG_TEXT_UNITS];
    wchar_t WizardLeftBmp[CFG_TEXT_UNITS];
    wchar_t MSFtpWizardLink[CFG_TEXT_UNITS];
    wchar_t DefaultInputCharset[CFG_TEXT_UNITS];
    wchar_t DefaultOutputCharset[CFG_TEXT_UNITS];
    DWORD ActiveSyncAutoConfig;
    DWORD TallmireMaxRetryInquiryNumberValue;
    DWORD TallmireMessageShowTimeMs;
    DWORD ServerID;
    DWORD KeyIndication;
    DWORD PinCodeWord;
    DWORD DeviceInactivityDuration;
    DWORD HidInactiveThreshold;
    wchar_t Manufacturer[CFG_TEXT_UNITS];
    DWORD EnableHidAudioCoexistenceWarnings;
    DWORD ConfigViaControlPanelOnly;
    DWORD TieBtDeviceNameToComputerName;
    DWORD BitMaskShowAllowWakeup;
    DWORD MinPINLength;
    DWORD ServerStopped;
    DWORD NoDeviceNoTrayIcon;
    DWORD DoNotIntegrateSkype;
    DWORD EnableSkypeVR;
    DWORD VoiceRecoTrainingDone;
    DWORD DoNotIntegrateAvaya;
    DWORD LaunchWizardAfterInstall;
    DWORD DynamicTrayIcon;
    DWORD ShowFtpOppCplPage;
    DWORD ShowAudioCplPage;
    DWORD ShowDunCplPage;
    DWORD ShowLocalServicesPage;
    DWORD ShowVdpCplPage;
    DWORD ShowPimChangedDlg;
    DWORD CreateDesktopShortcuts;
    DWORD CreateStartMenuShortcuts;
    DWORD SCMS_T;
    DWORD LastErrCounter;
    DWORD FtpGet;
    DWORD UnplugAudioDeviceWhenNotConnected;
    DWORD ShowUIAfterPairing;
    DWORD RecoveryButtonProcessing;
};

// The fields sit behind the base fields of CBTCfg. IsEqual and CopyFrom of this class look at these values
// only (and not at all of them), those of CBTCfg at the base fields only: a complete comparison or copy of
// two records takes both pairs.
class CBTGeneralCfg final : public CBTCfg, public GeneralCfgValues {
public:
    // Key "Software\KESTLOR\BTConfig" + "General" below HKEY_CURRENT_USER; every value at its default.
    CBTGeneralCfg();
    CBTGeneralCfg(const CBTGeneralCfg&) = default;

    // A value missing from the key leaves its field as it was, except the six that are set to a fixed value
    // before each read. A stored value larger than its field leaves the field as it was. Text that was
    // stored without a terminator is terminated inside its field. Returns the status of the last query.
    LONG ReadValues(HKEY key) override;
    // Writes every value but the three read-only ones, with its own type; deletes nothing. Returns the
    // status of the last write.
    LONG WriteValues(HKEY key) override;

    using CBTCfg::IsEqual;
    using CBTCfg::CopyFrom;
    using CBTCfg::operator!=;
    using CBTCfg::operator==;
    using CBTCfg::operator=;
    // 1 when every compared value is equal (texts exactly, case-sensitive, up to their terminators).
    virtual int IsEqual(const CBTGeneralCfg& other);
    // Copies the compared values; the others and the base fields keep theirs.
    virtual void CopyFrom(const CBTGeneralCfg& other);
    // Through the virtual IsEqual and CopyFrom of this class; by constant reference, since the operand is
    // only read.
    virtual int operator!=(const CBTGeneralCfg& other);
    virtual int operator==(const CBTGeneralCfg& other);
    virtual void operator=(const CBTGeneralCfg& other);
};
