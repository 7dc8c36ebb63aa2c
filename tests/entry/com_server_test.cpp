// The in-process server: DllGetClassObject, DllCanUnloadNow and the class factory.
#include "entry_fixture.h"

namespace {

// {12345678-0000-0000-0000-000000000001}: some other class.
constexpr GUID kOtherClass = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// {E8B18EE7-0000-4000-8000-000000000002}: an interface no object here implements.
constexpr GUID kOtherInterface = {0xE8B18EE7, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

using ComServer = EntryTest;

// The odd address 0x1234 marks the out pointer as untouched. An unknown class leaves it alone,
// whereas an unsupported interface of the known class sets it to null, as the next test shows.
TEST_F(ComServer, OtherClassIsNotAvailableAndOutPointerIsNotWritten) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, dll.DllGetClassObject(kOtherClass, IID_IClassFactory_, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
}

TEST_F(ComServer, ClassObjectAnswersFactoryAndUnknownOnly) {
    struct Case { const GUID* iid; HRESULT expected; bool gotObject; };
    const Case cases[] = {
        {&IID_IClassFactory_, S_OK, true},
        {&IID_IUnknown_, S_OK, true},
        {&kOtherInterface, E_NOINTERFACE, false},
        {&IID_ICredentialProvider_, E_NOINTERFACE, false},
    };
    // Each pass starts from the marker 0x1234, so a null afterwards was written by the call and is
    // not left over from the initial value.
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(c.expected, dll.DllGetClassObject(CLSID_ZovProvider, *c.iid, &out));
        if (c.gotObject) {
            ASSERT_NE(nullptr, out);
            // The caller holds the only reference.
            EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
        } else {
            EXPECT_EQ(nullptr, out);
        }
    }
    // Factories are not counted: nothing keeps the module loaded.
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
}

TEST_F(ComServer, NullOutPointerIsAnInvalidArgument) {
    EXPECT_EQ(E_INVALIDARG, dll.DllGetClassObject(CLSID_ZovProvider, IID_IClassFactory_, nullptr));
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(E_INVALIDARG, factory->QueryInterface(IID_IUnknown_, nullptr));
    factory->Release();
}

// The count is followed by what AddRef and Release return: 1 from creation, 2, back to 1, then 2
// again through QueryInterface and 1 after its release. The refused interface must add no
// reference, or the last Release would not reach 0.
TEST_F(ComServer, FactoryReferenceCountAndInterfaces) {
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(2u, factory->AddRef());
    EXPECT_EQ(1u, factory->Release());
    void* same = nullptr;
    EXPECT_EQ(S_OK, factory->QueryInterface(IID_IUnknown_, &same));
    EXPECT_EQ(static_cast<void*>(factory), same);
    EXPECT_EQ(1u, factory->Release());
    void* other = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(kOtherInterface, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(0u, factory->Release());
}

// Any non-null outer object asks for aggregation, so the factory passes itself. The unload check
// then shows that no provider was left counted.
TEST_F(ComServer, AggregationIsRefusedAndCreatesNothing) {
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_ICredentialProvider_, &out));
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
    factory->Release();
}

// Here the class is right and only the interface is wrong, so the failure comes from the lookup on
// the provider. A count left behind would keep DllCanUnloadNow at S_FALSE for good.
TEST_F(ComServer, FailedProviderLookupFreesTheProviderAgain) {
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, kOtherInterface, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow()) << "the provider's count was not undone";
    factory->Release();
}

// Locks are counted, not kept as a flag: the count runs 1, 2, 1, 0, and only 0 allows unloading.
// The factory is still held at the final S_OK, because factories do not count.
TEST_F(ComServer, ServerLocksKeepTheModuleLoaded) {
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow());
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow()) << "one lock is still held";
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
    factory->Release();
}

// NewProvider releases its factory before returning, so the two providers alone hold the module.
// Two are used to show that the first release, from 2 to 1, is not enough.
TEST_F(ComServer, LivingProvidersKeepTheModuleLoaded) {
    ICredentialProvider* a = NewProvider();
    ICredentialProvider* b = NewProvider();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow());
    EXPECT_EQ(0u, a->Release());
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow());
    EXPECT_EQ(0u, b->Release());
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
}

TEST_F(ComServer, ExportsExactlyTheThreeEntryPoints) {
    // A module handle is the address where the image is mapped, so offsets found in its headers
    // can be added to it directly, with no translation from file positions.
    auto* base = reinterpret_cast<const BYTE*>(dll.module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(0u, dir.VirtualAddress);
    auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // This is an array of offsets from the image base, one for each name, and not an array of
    // pointers; hence the second addition of base in the loop.
    auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    std::sort(found.begin(), found.end());
    // The whole list is compared, so an additional named export fails the test just as a missing
    // one does.
    EXPECT_EQ((std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "ProcessDeviceButton"}), found);
}

// The section keeps its name and its two words, but is the process's own: a shared one would be the memory of
// every process that maps the module file, whatever its user.
TEST_F(ComServer, SectionKeepsItsLayoutAndIsNotShared) {
    auto* base = reinterpret_cast<const BYTE*>(dll.module);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    const IMAGE_SECTION_HEADER* shared = nullptr;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (std::memcmp(section[i].Name, ".ESC_SHA", 8) == 0) shared = &section[i];
    ASSERT_NE(nullptr, shared);
    const DWORD wanted = IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
    EXPECT_EQ(wanted, shared->Characteristics & wanted);
    EXPECT_EQ(0u, shared->Characteristics & IMAGE_SCN_MEM_SHARED);
    EXPECT_GE(shared->Misc.VirtualSize, 8u);
}

}  // namespace
