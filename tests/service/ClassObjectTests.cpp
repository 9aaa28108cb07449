// The class object of CTavrennArchive and the class-object layer.
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "platform/Strings.h"
#include "service/TavrennArchive.h"

namespace {

// A factory as the module holds it: created with one reference, released at the end.
class FactoryTest : public ::testing::Test
{
protected:
    // The live counts are taken before the factory exists, so TearDown can check that each test
    // freed exactly the factories and objects it made.
    void SetUp() override
    {
        m_factoriesBefore = CTavrennArchiveFactory::LiveCount();
        m_objectsBefore = CTavrennArchiveImpl::LiveCount();
        m_factory = new CTavrennArchiveFactory();
    }
    void TearDown() override
    {
        // Tests that give away the factory's last reference set m_factory to null, so it is not
        // released twice here.
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(CTavrennArchiveFactory::LiveCount(), m_factoriesBefore);
        EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore);
    }

    CTavrennArchiveFactory* m_factory = nullptr;
    LONG m_factoriesBefore = 0;
    LONG m_objectsBefore = 0;
};

// One row of the interface table: the result QueryInterface on the factory must give for iid, and
// the result CreateInstance must give for the same iid.
struct QueryCase
{
    const char* name;
    const IID* iid;
    HRESULT factory;
    HRESULT object;
};

// The factory answers IUnknown and IClassFactory, and the created object answers IUnknown and
// ITavrennArchive. IDispatch and the class id itself are refused by both.
const std::vector<QueryCase> kQueries = {
    {"IUnknown", &IID_IUnknown, S_OK, S_OK},
    {"IClassFactory", &IID_IClassFactory, S_OK, E_NOINTERFACE},
    {"ITavrennArchive", &IID_ITavrennArchive, E_NOINTERFACE, S_OK},
    {"IDispatch", &IID_IDispatch, E_NOINTERFACE, E_NOINTERFACE},
    {"CLSID", &CLSID_TavrennArchive, E_NOINTERFACE, E_NOINTERFACE},
};

}  // namespace

TEST(ClassIdentifiers, TextsAreTheRegisteredOnes)
{
    // The last two texts are the standard COM identifiers of IUnknown and IClassFactory.
    EXPECT_EQ(GuidText(CLSID_TavrennArchive), L"{7D3A9C42-5E6F-4B8C-9A43-9CADBE2F3041}");
    EXPECT_EQ(GuidText(IID_ITavrennArchive), L"{6C2F8B31-4D5E-4A7B-8F32-8B9CAD1E2F30}");
    EXPECT_EQ(GuidText(LIBID_TavFlowServiceLib), L"{8E4BAD53-6F70-4C9D-AB54-ADBECF304152}");
    EXPECT_EQ(GuidText(IID_IUnknown), L"{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(GuidText(IID_IClassFactory), L"{00000001-0000-0000-C000-000000000046}");
    EXPECT_STREQ(TAVFLOW_APPID, L"{5B1E7A20-3C4D-4F6A-9E21-7A8B9C0D1E2F}");
    EXPECT_STREQ(TAVRENN_ARCHIVE_CLASS_DESCRIPTION, L"Tavrenn Archive Class");
}

TEST_F(FactoryTest, QueryInterfaceTable)
{
    for (const QueryCase& c : kQueries)
    {
        SCOPED_TRACE(c.name);
        // The out pointer starts as a non-null dummy, so the test shows that a refused query
        // writes nullptr rather than leaving it untouched.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(m_factory->QueryInterface(*c.iid, &out), c.factory);
        if (c.factory == S_OK)
        {
            // Success hands back the factory's own IClassFactory pointer with one added reference,
            // which the next line gives back.
            EXPECT_EQ(out, static_cast<IClassFactory*>(m_factory));
            static_cast<IUnknown*>(out)->Release();
        }
        else
        {
            EXPECT_EQ(out, nullptr);
        }

        void* object = reinterpret_cast<void*>(1);
        // CreateInstance makes an object and queries it for the same iid. The checks below show
        // that a refused iid leaves no object alive.
        EXPECT_EQ(m_factory->CreateInstance(nullptr, *c.iid, &object), c.object);
        if (c.object == S_OK)
        {
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore + 1);
            static_cast<IUnknown*>(object)->Release();
        }
        else
        {
            EXPECT_EQ(object, nullptr);
        }
        // A failed query frees the new object at once.
        EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore);
    }
    // A null out pointer is refused with E_INVALIDARG.
    EXPECT_EQ(m_factory->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST_F(FactoryTest, CreateInstanceRules)
{
    void* object = reinterpret_cast<void*>(1);
    // Any outer unknown is refused as aggregation, and the out pointer is still cleared.
    EXPECT_EQ(m_factory->CreateInstance(m_factory, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // A null out pointer is refused before any object is made, so the live count does not change.
    EXPECT_EQ(m_factory->CreateInstance(nullptr, IID_ITavrennArchive, nullptr), E_INVALIDARG);
    EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore);
    // LockServer fails for both locking and unlocking.
    EXPECT_EQ(m_factory->LockServer(TRUE), E_FAIL);
    EXPECT_EQ(m_factory->LockServer(FALSE), E_FAIL);
}

TEST_F(FactoryTest, ReferenceCountsFreeAtZero)
{
    // The factory holds only the reference it was made with, so AddRef returns 2 and Release
    // returns 1.
    EXPECT_EQ(m_factory->AddRef(), 2u);
    EXPECT_EQ(m_factory->Release(), 1u);

    ITavrennArchive* archive = nullptr;
    ASSERT_EQ(m_factory->CreateInstance(nullptr, IID_ITavrennArchive, reinterpret_cast<void**>(&archive)), S_OK);
    EXPECT_EQ(archive->AddRef(), 2u);
    IUnknown* unknown = nullptr;
    // The query adds a reference and returns the same pointer. The count runs 1, 2 after AddRef, 3
    // after the query, then 2, 1 and 0 as it is released, and LiveCount drops only at 0.
    ASSERT_EQ(archive->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(archive));
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(archive->Release(), 1u);
    EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore + 1);
    EXPECT_EQ(archive->Release(), 0u);
    EXPECT_EQ(CTavrennArchiveImpl::LiveCount(), m_objectsBefore);

    // This frees the factory. m_factory is cleared so TearDown does not release it again.
    m_factory->Release();
    m_factory = nullptr;
    EXPECT_EQ(CTavrennArchiveFactory::LiveCount(), m_factoriesBefore);
}

TEST_F(FactoryTest, MethodsSucceedAndTouchNothing)
{
    ITavrennArchive* archive = nullptr;
    ASSERT_EQ(m_factory->CreateInstance(nullptr, IID_ITavrennArchive, reinterpret_cast<void**>(&archive)), S_OK);
    // The inputs are writable buffers and out points to a sentinel. Every method returns S_OK and
    // leaves both unchanged.
    wchar_t text[] = L"x";
    wchar_t sentinel[] = L"untouched";
    BSTR out = sentinel;
    EXPECT_EQ(archive->Archive(1, text, text, text, text, &out), S_OK);
    EXPECT_EQ(archive->Move(1, text, text, text, text, &out), S_OK);
    EXPECT_EQ(archive->Restore(1, text, text, text, text, &out), S_OK);
    EXPECT_EQ(archive->Delete(1, text, text, &out), S_OK);
    EXPECT_EQ(archive->GetStatus(text, &out), S_OK);
    EXPECT_EQ(out, sentinel);
    EXPECT_STREQ(text, L"x");
    archive->Release();
}

TEST_F(FactoryTest, DispatchByMethodTable)
{
    ITavrennArchive* archive = nullptr;
    ASSERT_EQ(m_factory->CreateInstance(nullptr, IID_ITavrennArchive, reinterpret_cast<void**>(&archive)), S_OK);
    UINT count = 0;
    EXPECT_EQ(archive->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    // Name lookup ignores case ("move", "RESTORE") and maps the five methods to ids 1 to 5.
    const std::vector<std::pair<const wchar_t*, DISPID>> names = {
        {L"Archive", 1}, {L"move", 2}, {L"RESTORE", 3}, {L"Delete", 4}, {L"GetStatus", 5}};
    for (const auto& [name, id] : names)
    {
        const wchar_t* list[] = {name};
        DISPID found = 0;
        EXPECT_EQ(archive->GetIDsOfNames(IID_IUnknown, list, 1, 0, &found), S_OK);
        EXPECT_EQ(found, id);
    }
    const wchar_t* unknown[] = {L"Format"};
    DISPID found = 0;
    EXPECT_EQ(archive->GetIDsOfNames(IID_IUnknown, unknown, 1, 0, &found), DISP_E_UNKNOWNNAME);
    // An unknown name is refused, and its id is set to -1.
    EXPECT_EQ(found, -1);

    // Only the argument count is filled in. Archive (1) accepts six arguments and Delete (4)
    // accepts four. Delete with six gives DISP_E_BADPARAMCOUNT, and id 9 gives
    // DISP_E_MEMBERNOTFOUND.
    DISPPARAMS six = {nullptr, nullptr, 6, 0};
    DISPPARAMS four = {nullptr, nullptr, 4, 0};
    EXPECT_EQ(archive->Invoke(1, IID_IUnknown, 0, 1, &six, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(archive->Invoke(4, IID_IUnknown, 0, 1, &four, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(archive->Invoke(4, IID_IUnknown, 0, 1, &six, nullptr, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(archive->Invoke(9, IID_IUnknown, 0, 1, &six, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    archive->Release();
}

TEST_F(FactoryTest, RegisterAndRevoke)
{
    ASSERT_TRUE(m_factory->Register().IsOK());
    DWORD cookie = m_factory->Cookie();
    EXPECT_NE(cookie, 0u);
    ASSERT_TRUE(m_factory->Register().IsOK());  // a second registration does nothing
    EXPECT_EQ(m_factory->Cookie(), cookie);

    IClassFactory* found = nullptr;
    // The class table hands back the registered factory itself, with a reference that is released
    // next.
    ASSERT_EQ(CoGetClassObject(CLSID_TavrennArchive, CLSCTX_LOCAL_SERVER, IID_IClassFactory,
                               reinterpret_cast<void**>(&found)),
              S_OK);
    EXPECT_EQ(found, static_cast<IClassFactory*>(m_factory));
    found->Release();

    // The table holds its own reference: the creator's release leaves the factory alive.
    EXPECT_EQ(m_factory->Release(), 1u);
    // After the creator's reference is gone, only the table's reference keeps the factory counted
    // as alive.
    EXPECT_EQ(CTavrennArchiveFactory::LiveCount(), m_factoriesBefore + 1);
    CTavrennArchiveFactory* factory = m_factory;
    m_factory = nullptr;
    factory->Revoke();  // the table's reference was the last
    EXPECT_EQ(CTavrennArchiveFactory::LiveCount(), m_factoriesBefore);
    // After Revoke the class is no longer found, and the old cookie is no longer registered.
    EXPECT_EQ(CoGetClassObject(CLSID_TavrennArchive, CLSCTX_LOCAL_SERVER, IID_IClassFactory,
                               reinterpret_cast<void**>(&found)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(FactoryTest, RevokeClearsTheCookie)
{
    ASSERT_TRUE(m_factory->Register().IsOK());
    // Revoke resets the cookie to 0, and a second Revoke has nothing to undo.
    m_factory->Revoke();
    EXPECT_EQ(m_factory->Cookie(), 0u);
    m_factory->Revoke();  // nothing held: nothing happens
    EXPECT_EQ(m_factory->Cookie(), 0u);
}

TEST(ClassTable, RefusesNullArguments)
{
    DWORD cookie = 0;
    // A null factory is refused, and cookie 0 is never a registration.
    EXPECT_EQ(CoRegisterClassObject(CLSID_TavrennArchive, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              E_INVALIDARG);
    EXPECT_EQ(CoGetClassObject(CLSID_TavrennArchive, CLSCTX_LOCAL_SERVER, IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
}

TEST(Apartment, InitialisationPerThread)
{
    std::thread([] {
        // The first initialisation gives S_OK, a repeat in the same model gives S_FALSE, and
        // another model gives RPC_E_CHANGED_MODE without counting. The two CoUninitialize calls
        // match the two that counted.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Fully undone: the next initialisation is a first one again, in any model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    // A fresh thread has no apartment of its own, so its first initialisation is S_OK whatever the
    // earlier thread did.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}
