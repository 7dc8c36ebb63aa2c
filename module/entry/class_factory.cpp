#include "entry/class_factory.h"

#include <new>

#include "entry/credential_provider.h"
#include "entry/module_state.h"
#include "entry/provider.h"

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (IsEqualGuidBytes(iid, IID_IClassFactory_) || IsEqualGuidBytes(iid, IID_IUnknown_)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// A host may hand the factory to several threads: the count is kept as the provider keeps its own.
ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return InterlockedIncrement(&refCount_); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) delete this;
    return count;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    // The provider cannot become part of an outer object, so aggregation is refused before
    // anything is created.
    if (outer) return CLASS_E_NOAGGREGATION;
    return CreateProvider(iid, out);
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock) InterlockedIncrement(&moduleObjectCount);
    else InterlockedDecrement(&moduleObjectCount);
    return S_OK;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!IsEqualGuidBytes(clsid, CLSID_ZovProvider)) return CLASS_E_CLASSNOTAVAILABLE;
    CClassFactory* factory = new (std::nothrow) CClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    // Drops the reference from construction: after a successful lookup the caller's remains, after
    // a failed one this frees the factory.
    factory->Release();
    return hr;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return moduleObjectCount > 0 ? S_FALSE : S_OK; }
