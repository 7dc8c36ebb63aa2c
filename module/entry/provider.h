// The credential provider: no tiles; Advise and UnAdvise only run a button processor on the logon desktop.
#pragma once
#include "entry/credential_provider.h"

struct ButtonProcessor;

class CZovProvider : public ICredentialProvider {
public:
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

    ButtonProcessor* buttonProcessor = nullptr;
    // Plain count: the provider's methods run on the host's calling thread.
    // Changed from the host's thread and, when a stop gave up on it, from the window thread as it leaves.
    volatile LONG refCount = 1;
};

// Creates a provider and asks it for the interface; a failed lookup frees it again and undoes the count.
HRESULT CreateProvider(REFIID iid, void** out);

// The button processor started by ProcessDeviceButton(1), null when none runs.
extern ButtonProcessor* deviceButtonInstance;
