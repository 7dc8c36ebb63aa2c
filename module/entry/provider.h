// The credential provider: no tiles; Advise and UnAdvise only run a button processor on the logon desktop.
#pragma once
#include "entry/credential_provider.h"

struct ButtonProcessor;

class CZovProvider final : public ICredentialProvider {
public:
    // Counted among the module's objects from here until its destruction, with one reference held.
    CZovProvider();
    CZovProvider(const CZovProvider&) = delete;
    CZovProvider& operator=(const CZovProvider&) = delete;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
    HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* events, UINT_PTR context) override;
    HRESULT STDMETHODCALLTYPE UnAdvise() override;
    HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* count) override;
    HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
    HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogonWithDefault) override;
    HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override;

private:
    // Only the last Release destroys a provider; the destructor takes it out of the module's count.
    ~CZovProvider();

    // Used on the host's calling thread only.
    ButtonProcessor* buttonProcessor_ = nullptr;
    // Changed from the host's thread and, when a stop gave up on the window thread, from that thread as it
    // leaves.
    volatile LONG refCount_ = 1;
};

// Creates a provider and asks it for the interface; a failed lookup frees it again, and with it its count.
HRESULT CreateProvider(REFIID iid, void** out);

// The button processor started by ProcessDeviceButton(1), null when none runs.
extern ButtonProcessor* deviceButtonInstance;
