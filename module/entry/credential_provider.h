// The credential provider interface that the Windows logon user interface calls, declared here from its
// public documentation (mingw-w64 ships no credentialprovider.h). Only the slot order and the argument
// types matter to this module; the structures behind the pointers are never touched, so they stay opaque.
#pragma once
#include <windows.h>
#include <unknwn.h>

enum CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON,
    CPUS_UNLOCK_WORKSTATION,
    CPUS_CHANGE_PASSWORD,
    CPUS_CREDUI,
    CPUS_PLAP,
};

struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;
struct ICredentialProviderEvents;
struct ICredentialProviderCredential;

struct ICredentialProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* events, UINT_PTR context) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogonWithDefault) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) = 0;
};

// {D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}
constexpr GUID IID_ICredentialProvider_ = {0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
// The provider's class: {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}
constexpr GUID CLSID_ZovProvider = {0x50968FF7, 0x10C1, 0x4FB3, {0x98, 0xB0, 0xCD, 0x65, 0x4D, 0x6C, 0xB9, 0x7E}};
constexpr GUID IID_IUnknown_ = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IClassFactory_ = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
