// CBTCfg: the abstract base of the registry-backed configuration records, and the process-wide WOW64 probe
// that every registry reader of the module uses to reach the 64-bit view from a 32-bit process.
#pragma once
#include <windows.h>

// Capacity of the key path, the subkey name and the formatted path below the root key (UTF-16 units,
// terminator included).
enum : int { CFG_PATH_CAPACITY = MAX_PATH };

// Numbered subkeys given to records saved without a name: "0001" up to "0032". Existing numbers are probed
// from 1 while below CFG_NUMBER_PROBE_END; the highest one found plus 1 is created.
enum : int {
    CFG_NUMBER_DIGITS = 4,
    CFG_NUMBER_PROBE_END = 32,
};

// Access masks for registry keys. In a 32-bit process on 64-bit Windows they ask for the 64-bit view, so the
// module reads and writes the same keys as the 64-bit programs of the product; elsewhere they are the plain
// KEY_READ (0x20019) and KEY_WRITE (0x20006). The answer is settled once per process, on first use, and is
// safe to ask for from several threads at once.
REGSAM Wow64ReadMask();    // KEY_READ, or KEY_READ | KEY_WOW64_64KEY (0x20119) under WOW64
REGSAM Wow64WriteMask();   // KEY_WRITE, or KEY_WRITE | KEY_WOW64_64KEY (0x20106) under WOW64
// Whether this process is a 32-bit process on 64-bit Windows (0 where the system cannot tell).
BOOL IsWow64ProcessCached();

// Fills name (CFG_PATH_CAPACITY units) with the next free four-digit subkey below keyPath, always probed and
// created under HKEY_CURRENT_USER. Returns ERROR_SUCCESS with the new name; otherwise the name is left empty
// and the status says why: the registry's own error, ERROR_BUFFER_OVERFLOW when keyPath leaves no room for a
// number, ERROR_NO_MORE_ITEMS when "0032" is taken, ERROR_ALREADY_EXISTS when another writer took the number
// between probing and creating.
LONG AllocateNumberedSubKey(wchar_t* name, const wchar_t* keyPath);

class CBTCfg {
public:
    // Virtual operations in their fixed slot order; derived records add theirs behind.
    // Load, SaveAs and Save return the status of opening (or creating) the record's key. A path that would
    // not fit CFG_PATH_CAPACITY is refused with ERROR_BUFFER_OVERFLOW before anything is touched.
    virtual LONG Load();
    virtual LONG SaveAs(const wchar_t* name);   // writes under name; subKeyName is left as it is
    // A record without a name first gets a numbered subkey. If that allocation fails the save is refused:
    // the allocation's status is returned and nothing is written.
    virtual LONG Save();
    // Called with the record's key open for reading or writing; they must not close it.
    virtual LONG ReadValues(HKEY key) = 0;
    virtual LONG WriteValues(HKEY key) = 0;
    virtual void SetRootKey(HKEY root);   // the record never closes the root key
    // The base fields only: rootKey by handle value, the texts exactly (case-sensitive).
    virtual int IsEqual(const CBTCfg& other);
    virtual void CopyFrom(const CBTCfg& other);
    // These go through the virtual IsEqual and CopyFrom above. They take a constant reference where a copy
    // of an abstract record could not be made; the operand is only read, so the results are the same.
    virtual int operator!=(const CBTCfg& other);
    virtual int operator==(const CBTCfg& other);
    virtual void operator=(const CBTCfg& other);

    wchar_t keyPath[CFG_PATH_CAPACITY];
    wchar_t subKeyName[CFG_PATH_CAPACITY];
    HKEY rootKey;

protected:
    // keyPath is never null; subKeyName may be null for a record that gets a number on its first Save. Text
    // longer than a field is cut to fit (and then no path of the record fits, so every operation refuses).
    CBTCfg(const wchar_t* keyPathText, const wchar_t* subKeyNameText);
    CBTCfg(const CBTCfg&) = default;
    // Records own nothing; never deleted through a base pointer.
    ~CBTCfg() = default;

private:
    LONG CreateAndWrite(const wchar_t* name);
};
