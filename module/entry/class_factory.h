// The class factory of the module's one class, the credential provider.
#pragma once
#include <windows.h>
#include <unknwn.h>

class CClassFactory final : public IClassFactory {
public:
    CClassFactory() : refCount_(1) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    // Only the last Release destroys a factory. Factories are not counted among the module's objects: a
    // caller keeps the module by a lock (LockServer), as COM expects of a factory it holds.
    ~CClassFactory() = default;
    // A factory serves the one caller that obtained it, so a plain count is enough.
    volatile LONG refCount_;
};
