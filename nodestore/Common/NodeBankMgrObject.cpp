/*
 * Offers the node store's manager to callers as a reference-counted interface object.
 * SetProcessDatabaseSet must have supplied a database set before such an object is constructed;
 * FinalConstruct then builds a CNodeBankMgr on it, to which the methods forward after checking
 * pointers and converting strings, flags and byte buffers. Nodes and enumerations go out wrapped
 * in objects tied to this manager, and nodes coming in are unwrapped and attached to it before
 * they are saved. Sinks run the other way: small link objects hold the caller's sink and translate
 * the manager's notifications for it.
 */
#include "nodestore/Common/NodeBankMgrObject.h"

#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/utils/NodeBankUtils.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Include/VorValueCollection.h"

namespace Nimbol {

namespace {

// Guards the pointer g_db, not the database set behind it.
std::mutex g_dbLock;
std::shared_ptr<CNodeBankDB> g_db;

// QueryInterface answers all of these ids with the same INodeBankMgr pointer. Adding an id here
// promises that this one interface also serves the methods of the new one.
const IID* const kManagerIds[] = {&IID_INodeBankMgr,  &IID_INodeBankMgr2, &IID_INodeBankMgr3,
                                  &IID_INodeBankMgr4, &IID_INodeBankMgr5, &IID_INodeBankMgr6,
                                  &IID_INodeBankMgr7, &IID_INodeBankMgr8};

// A node object of this module: the store's node behind it; null for any
// other object (a proxy's node is not one the local store can save).
std::shared_ptr<CNode> NodeOf(INode* node) {
    // A null node gives null as well, since dynamic_cast passes null through.
    auto* object = dynamic_cast<CNodeObject*>(node);
    return object ? object->Node() : nullptr;
}

// Hands a change record to a sink of the scheme for the length of the call:
// the sink's verdict lands in the record itself.
class CSchemeSinkLink final : public INodeBankSinkLink {
public:
    // The link owns one reference on the sink, taken here and dropped in the destructor. Copying
    // is disabled because a copy would drop a reference it never took.
    explicit CSchemeSinkLink(INodeBankSink* sink) : m_sink(sink) { m_sink->AddRef(); }
    ~CSchemeSinkLink() override { m_sink->Release(); }
    CSchemeSinkLink(const CSchemeSinkLink&) = delete;
    CSchemeSinkLink& operator=(const CSchemeSinkLink&) = delete;

    HRESULT OnChange(CChangeInfo* change) override {
        // The empty deleter leaves ownership with the caller: this shared pointer does not keep
        // the change alive, and letting go of it does not destroy the change.
        std::shared_ptr<CChangeInfo> borrowed(change, [](CChangeInfo*) {});
        auto* record = new (std::nothrow) CChangeInfoObject(std::move(borrowed));
        if (!record) {
            return E_OUTOFMEMORY;
        }
        // This reference keeps the record alive across the sink's call and is dropped right after
        // it.
        record->InternalAddRef();
        const HRESULT hr = m_sink->OnChange(record);
        record->Release();
        return hr;
    }

private:
    INodeBankSink* m_sink;
};

// An out object is released first, then set; false when there is none.
template <class T>
bool ReleaseOut(T** out) {
    // The caller's variable must hold null or a valid object on entry, because whatever it holds
    // is released. An uninitialized pointer would be called through.
    if (!out) {
        return false;
    }
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    return true;
}

// Constructing a string from a null pointer is undefined, so null becomes empty here. Where null
// and empty must stay apart, as in ResolvePathDB, the caller tests the raw pointer as well.
std::u16string TextOrEmpty(const WCHAR* text) {
    return text ? std::u16string(text) : std::u16string();
}

}  // namespace

// Objects constructed earlier keep the set they were given; the new one serves later
// constructions. If the old set loses its last reference here, it is destroyed while the lock is
// held, so its destructor must not call back into these two functions.
void SetProcessDatabaseSet(std::shared_ptr<CNodeBankDB> db) {
    std::lock_guard guard(g_dbLock);
    g_db = std::move(db);
}

// Returns a shared pointer of its own, so the set stays alive for the caller even if another
// thread replaces it meanwhile.
std::shared_ptr<CNodeBankDB> ProcessDatabaseSet() {
    std::lock_guard guard(g_dbLock);
    return g_db;
}

HRESULT CNodeBankMgrObject::QueryInterface(REFIID iid, void** out) {
    bool known = iid == IID_IVorBase;
    for (const IID* id : kManagerIds) {
        known = known || iid == *id;
    }
    return AnswerQuery(out, known ? static_cast<INodeBankMgr*>(this) : nullptr);
}

// Out of line: callers that see the class would otherwise inline its
// deletion through an interface pointer.
ULONG CNodeBankMgrObject::Release() {
    return InternalRelease();
}

// The other methods use m_mgr without a check, so the object may be used only after this has
// succeeded. Without a database set m_mgr stays null.
HRESULT CNodeBankMgrObject::FinalConstruct() {
    std::shared_ptr<CNodeBankDB> db = ProcessDatabaseSet();
    if (!db) {
        return NB_E_CREATE_FAILED;
    }
    m_mgr = std::make_unique<CNodeBankMgr>(std::move(db));
    return m_mgr->OnCreate();
}

// Does the work of both GetNode and OpenNode, which differ only in the manager's method that is
// asked. The output is cleared before the lookup, so a failed lookup leaves null there. With a
// null path the test ends before ReleaseOut, and the output is not touched.
HRESULT CNodeBankMgrObject::NodeAt(const WCHAR* path, INode** out, bool mustExist) {
    if (!path || !ReleaseOut(out)) {
        return E_POINTER;
    }
    std::shared_ptr<CNode> node;
    const HRESULT hr = mustExist ? m_mgr->OpenNode(path, &node) : m_mgr->GetNode(path, &node);
    if (FAILED(hr)) {
        return hr;
    }
    // The node object gets this manager along with the node. If the allocation fails, the output
    // stays null.
    auto* object =
        new (std::nothrow) CNodeObject(std::move(node), static_cast<INodeBankMgr*>(this));
    if (!object) {
        return E_OUTOFMEMORY;
    }
    object->InternalAddRef();
    *out = object;
    // The manager's own code is returned instead of a fixed S_OK, so a success code other than
    // S_OK would reach the caller.
    return hr;
}

HRESULT CNodeBankMgrObject::GetNode(const WCHAR* path, INode** out) {
    return NodeAt(path, out, false);
}

HRESULT CNodeBankMgrObject::OpenNode(const WCHAR* path, INode** out) {
    return NodeAt(path, out, true);
}

HRESULT CNodeBankMgrObject::PutNodesFromDataCopy(INode* node, BYTE silent) {
    if (!node) {
        return E_INVALIDARG;
    }
    // Attaching comes first because it also proves that the node belongs to this module; after it
    // succeeds, NodeOf below does not return null.
    const HRESULT hr = AttachNode(node);
    if (FAILED(hr)) {
        return hr;
    }
    return m_mgr->PutNodesFromDataCopy(NodeOf(node), silent != 0);
}

HRESULT CNodeBankMgrObject::AttachNode(INode* node) {
    vxLib::CVorPtr<INodeInternal> internal;
    // Both tests come before the node is changed, so a refused node keeps the manager it had.
    // Callers check for null beforehand.
    if (!vxLib::QueryInto(node, IID_INodeInternal, internal) || !NodeOf(node)) {
        return E_NOINTERFACE;
    }
    internal->SetManager(this);
    return S_OK;
}

HRESULT CNodeBankMgrObject::SaveNode(INode* node) {
    // Saving is the put with the silent flag off, and it has the same checks and failures.
    return PutNodesFromDataCopy(node, 0);
}

HRESULT CNodeBankMgrObject::DeleteNode(const WCHAR* path) {
    return path ? m_mgr->DeleteNode(path) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::CopyNode(const WCHAR* source, const WCHAR* destination) {
    return source && destination ? m_mgr->CopyNode(source, destination) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::MoveNode(const WCHAR* source, const WCHAR* destination) {
    return source && destination ? m_mgr->MoveNode(source, destination) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::GetSyncState(const WCHAR* path, uint32_t* state, uint64_t*) {
    return path ? m_mgr->GetSyncState(path, state) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::EnumNodes(const WCHAR* path, IEnumNodes** out) {
    if (!path || !ReleaseOut(out)) {
        return E_POINTER;
    }
    // The manager fills the list first and the object is made around it afterwards, so a failed
    // enumeration returns its error with the output null.
    auto names = std::make_shared<CEnumNodes>();
    const HRESULT hr = m_mgr->EnumNodes(path, names.get());
    if (FAILED(hr)) {
        return hr;
    }
    auto* object =
        new (std::nothrow) CEnumNodesObject(std::move(names), static_cast<INodeBankMgr*>(this));
    if (!object) {
        return E_OUTOFMEMORY;
    }
    object->InternalAddRef();
    *out = object;
    return hr;
}

HRESULT CNodeBankMgrObject::AdviseSink(const WCHAR* filter, uint32_t kind, uint32_t timing,
                                       uint32_t typeMask, INodeBankSink* sink, uint64_t* cookie) {
    if (!sink || !cookie) {
        return E_INVALIDARG;
    }
    // The manager is given the link, not the sink itself. The sink's reference is dropped when the
    // last holder of the link lets go of it. A null filter is passed on as an empty one.
    return m_mgr->AdviseSink(TextOrEmpty(filter), kind, timing, typeMask,
                             std::make_shared<CSchemeSinkLink>(sink), cookie);
}

HRESULT CNodeBankMgrObject::UnadviseSink(uint64_t cookie) {
    return m_mgr->UnadviseSink(cookie);
}

HRESULT CNodeBankMgrObject::UnadviseAllSinks() {
    return m_mgr->UnadviseAllSinks();
}

HRESULT CNodeBankMgrObject::ExportNodes(const WCHAR* path, const WCHAR* filePath) {
    // The target file must be named, while a null node path is accepted and passed on as empty
    // text.
    if (!filePath || !*filePath) {
        return E_INVALIDARG;
    }
    // Callers give a Windows path, and the manager writes by host path. A path that cannot be
    // mapped ends the call with the mapping's Win32 error before anything is exported.
    const HostPathResult host = WindowsPathToHost(filePath);
    if (!host.Ok()) {
        return HRESULT_FROM_WIN32(host.error);
    }
    return m_mgr->ExportNodes(TextOrEmpty(path), host.hostPath, WriteExportFileAt);
}

HRESULT CNodeBankMgrObject::SyncAllDatabases() {
    return m_mgr->SyncAllDatabases();
}

HRESULT CNodeBankMgrObject::SetSyncSuspended(BYTE suspended) {
    return m_mgr->SetSyncSuspended(suspended != 0);
}

namespace {

// Keeps a missing buffer apart from an empty one: null memory gives no value, memory without data
// gives an empty string. The manager's PutSecureData refuses a missing key or salt but accepts an
// empty one.
std::optional<std::string> BytesOf(IVorMemory* memory) {
    if (!memory) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(memory->GetData());
    return data ? std::string(data, memory->GetSize()) : std::string();
}

}  // namespace

HRESULT CNodeBankMgrObject::DeleteSecureData(uint32_t appId) {
    return m_mgr->DeleteSecureData(appId);
}

HRESULT CNodeBankMgrObject::PutSecureData(uint32_t appId, BYTE force, IVorMemory* answer,
                                          IVorMemory* publicKey, IVorMemory* privateKey,
                                          IVorMemory* salt) {
    try {
        // The manager receives pointers into these four locals, so they have to live until its
        // call returns.
        const std::optional<std::string> answerBytes = BytesOf(answer);
        const std::optional<std::string> publicBytes = BytesOf(publicKey);
        const std::optional<std::string> privateBytes = BytesOf(privateKey);
        const std::optional<std::string> saltBytes = BytesOf(salt);
        return m_mgr->PutSecureData(appId, force != 0, answerBytes ? &*answerBytes : nullptr,
                                    publicBytes ? &*publicBytes : nullptr,
                                    privateBytes ? &*privateBytes : nullptr,
                                    saltBytes ? &*saltBytes : nullptr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::GetSecureData(uint32_t appId, IVorMemory** challenge,
                                          IVorMemory** privateKey, IVorMemory** salt,
                                          IVorMemory** publicKey) {
    // The outputs are cleared one after the other until a null one is met, so on E_POINTER the
    // earlier ones may already have been released and set to null.
    if (!ReleaseOut(challenge) || !ReleaseOut(privateKey) || !ReleaseOut(salt) ||
        !ReleaseOut(publicKey)) {
        return E_POINTER;
    }
    try {
        std::string parts[4];
        // The order is challenge, private key, salt, public key, and the array of outputs below
        // must keep it, since the two are matched by index.
        HRESULT hr = m_mgr->GetSecureData(appId, &parts[0], &parts[1], &parts[2], &parts[3]);
        // E_FAIL passes because the manager returns it after filling the strings when the reply
        // has no session id. The caller can thus get E_FAIL together with four valid objects,
        // which it has to release. Other failures leave the outputs null.
        if (FAILED(hr) && hr != E_FAIL) {
            return hr;
        }
        // The bytes are handed out even when the service gave no session.
        IVorMemory** outs[] = {challenge, privateKey, salt, publicKey};
        for (size_t i = 0; i < 4; ++i) {
            if (FAILED(MakeMemoryObject(reinterpret_cast<const uint8_t*>(parts[i].data()),
                                        parts[i].size(), outs[i]))) {
                // Either all four objects are handed out or none: those already made are released
                // again. The entries not yet reached are still null, which ReleaseOut accepts.
                for (IVorMemory** out : outs) {
                    ReleaseOut(out);
                }
                return E_OUTOFMEMORY;
            }
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::CreateKeyContainer(IVorBase** out) {
    if (!ReleaseOut(out)) {
        return E_POINTER;
    }
    CKeyContainerObject* container = nullptr;
    // The reference that comes with the new container passes to the caller; none is added here.
    const HRESULT hr = MakeKeyContainerObject(&container);
    if (SUCCEEDED(hr)) {
        *out = static_cast<IKeyContainer*>(container);
    }
    return hr;
}

HRESULT CNodeBankMgrObject::SetForceBinding(BYTE* previous, BYTE value) {
    if (!previous) {
        return E_POINTER;
    }
    bool before = false;
    // Only the lowest bit of the byte counts, as in the stored setting: 2 switches the binding
    // off, 3 switches it on. The other flags of this class, such as silent, take any nonzero byte
    // as true.
    const HRESULT hr = m_mgr->SetForceBinding(&before, (value & 1) != 0);
    if (SUCCEEDED(hr)) {
        *previous = before ? 1 : 0;
    }
    return hr;
}

HRESULT CNodeBankMgrObject::ClearForceBinding(BYTE* previous) {
    // Returns the earlier setting just like the setter, so a null output is refused here too.
    return SetForceBinding(previous, 0);
}

HRESULT CNodeBankMgrObject::GetForceBinding(BYTE* value) {
    if (!value) {
        return E_POINTER;
    }
    bool on = false;
    const HRESULT hr = m_mgr->GetForceBinding(&on);
    if (SUCCEEDED(hr)) {
        *value = on ? 1 : 0;
    }
    return hr;
}

namespace {

// Hands secure data to a sink of the scheme as the runtime's memory objects.
class CSchemeSecureSyncSinkLink final : public INodeBankSecureSyncSinkLink {
public:
    explicit CSchemeSecureSyncSinkLink(INodeBankSecureSyncSink* sink) : m_sink(sink) {
        // The link takes a reference of its own, independent of the one its creator holds. That is
        // why AdviseSecureSyncSink can drop the pointer it queried once the link exists.
        m_sink->AddRef();
    }
    ~CSchemeSecureSyncSinkLink() override { m_sink->Release(); }
    CSchemeSecureSyncSinkLink(const CSchemeSecureSyncSinkLink&) = delete;
    CSchemeSecureSyncSinkLink& operator=(const CSchemeSecureSyncSinkLink&) = delete;

    HRESULT OnSecureSync(std::u16string_view path, uint32_t key, uint32_t value,
                         const std::vector<uint8_t>& input, std::vector<uint8_t>* result) override {
        IVorMemory* in = nullptr;
        HRESULT hr = MakeMemoryObject(input.data(), input.size(), &in);
        if (FAILED(hr)) {
            return hr;
        }
        IVorMemory* out = nullptr;
        // A string view need not end in a zero, but the sink expects a terminated string, hence
        // the copy.
        const std::u16string text(path);
        hr = m_sink->OnSecureSync(text.c_str(), key, value, in, &out);
        // Only this function's reference is dropped; a sink that wants the input for longer has to
        // take its own.
        in->Release();
        // The sink's output is released whatever the sink returned, but its bytes are taken only
        // for exactly S_OK. With another success code, or an object without data, the result
        // vector stays as the caller passed it.
        if (out) {
            const auto* bytes = static_cast<const uint8_t*>(out->GetData());
            if (hr == S_OK && bytes) {
                result->assign(bytes, bytes + out->GetSize());
            }
            out->Release();
        }
        return hr;
    }

private:
    INodeBankSecureSyncSink* m_sink;
};

}  // namespace

HRESULT CNodeBankMgrObject::AdviseSecureSyncSink(uint32_t key, IVorBase* sink, uint64_t* cookie) {
    if (!sink || !cookie) {
        return E_INVALIDARG;
    }
    // The sink arrives as a base interface, so it must first prove that it implements the secure
    // sync sink. One that does not is refused before anything is registered.
    INodeBankSecureSyncSink* typed = nullptr;
    if (FAILED(
            sink->QueryInterface(IID_INodeBankSecureSyncSink, reinterpret_cast<void**>(&typed))) ||
        !typed) {
        return E_NOINTERFACE;
    }
    try {
        auto link = std::make_shared<CSchemeSecureSyncSinkLink>(typed);
        typed->Release();
        return m_mgr->AdviseSecureSyncSink(key, std::move(link), cookie);
    } catch (const std::bad_alloc&) {
        typed->Release();
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) {
    return m_mgr->UnadviseSecureSyncSink(key, cookie);
}

HRESULT CNodeBankMgrObject::PutNodesDirect(IVorBase* nodes, BYTE silent) {
    if (!nodes) {
        return E_INVALIDARG;
    }
    IVorValueCollection* collection = nullptr;
    if (FAILED(nodes->QueryInterface(IID_IVorValueCollection,
                                     reinterpret_cast<void**>(&collection))) ||
        !collection) {
        return E_NOINTERFACE;
    }
    try {
        std::vector<std::shared_ptr<CNode>> batch;
        HRESULT hr = S_OK;
        const DWORD count = collection->GetCount();
        // Keys are taken to run from 0 to count - 1. The loop ends at the first object that is
        // missing, is not a node or cannot be attached.
        for (DWORD key = 0; key < count && SUCCEEDED(hr); ++key) {
            // Only this module's nodes can be saved by the local store.
            IVorBase* object = nullptr;
            INode* node = nullptr;
            if (!collection->GetObject(key, &object) || !object ||
                FAILED(object->QueryInterface(IID_INode, reinterpret_cast<void**>(&node))) ||
                !node) {
                hr = E_NOINTERFACE;
            } else {
                hr = AttachNode(node);
                if (SUCCEEDED(hr)) {
                    // The batch shares ownership of the store's node, so the interface pointers
                    // can be released below without losing it.
                    batch.push_back(NodeOf(node));
                }
            }
            if (node) {
                node->Release();
            }
            if (object) {
                object->Release();
            }
        }
        collection->Release();
        // The manager is called only if all objects passed. With three nodes of which the second
        // is foreign, nothing is saved, though the first is already attached to this manager.
        return FAILED(hr) ? hr : m_mgr->PutNodesDirect(batch, silent != 0);
    } catch (const std::bad_alloc&) {
        collection->Release();
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::SyncDatabases(IVorBase* accounts) {
    if (!accounts) {
        return E_INVALIDARG;
    }
    IVorDataObject* data = nullptr;
    if (FAILED(accounts->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data))) ||
        !data) {
        return E_INVALIDARG;
    }
    try {
        std::vector<std::u16string> names;
        HRESULT hr = S_OK;
        const DWORD count = data->GetCount();
        for (DWORD position = 0; position < count; ++position) {
            DWORD key = 0;
            // Positions and keys are separate numbers here: the key at each position is looked up
            // first, so the keys may have gaps.
            if (!data->GetKeyAt(position, &key) || data->GetType(key) != VorTypeStringW) {
                continue;  // only account names are asked for
            }
            const DWORD bytes = data->GetSize(key);
            // One unit more than the reported size leaves room for a terminator whether or not the
            // size includes it. If "abc" is reported as 8 bytes, the buffer has 8 / 2 + 1 = 5
            // units and is offered as 10 bytes.
            std::u16string name(bytes / sizeof(WCHAR) + 1, u'\0');
            DWORD read = 0;
            if (!data->GetStringW(key, name.data(), DWORD(name.size() * sizeof(WCHAR)), &read)) {
                // One unreadable name refuses the whole call, so no account is synchronized on the
                // basis of a partial list.
                hr = E_INVALIDARG;
                break;
            }
            // Cuts the buffer at the first zero; in the example of five units, three remain.
            // Without this the padding would be part of the name and comparisons would fail.
            name.resize(std::char_traits<char16_t>::length(name.c_str()));
            names.push_back(std::move(name));
        }
        data->Release();
        // An object without any string entries leads to an empty list, which is passed on as a
        // list and not as null.
        return FAILED(hr) ? hr : m_mgr->SyncDatabases(&names);
    } catch (const std::bad_alloc&) {
        data->Release();
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::ForceResync() {
    return m_mgr->ForceResync();
}

HRESULT CNodeBankMgrObject::IsInServiceHost(BYTE* inHost) {
    if (!inHost) {
        return E_POINTER;
    }
    bool present = false;
    // The output is written on failure too and is then false, since the manager clears its flag
    // before it tests anything.
    const HRESULT hr = m_mgr->IsInServiceHost(&present);
    *inHost = present ? 1 : 0;
    return hr;
}

HRESULT CNodeBankMgrObject::WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) {
    return m_mgr->WaitForCommPlugin(handle, milliseconds);
}

HRESULT CNodeBankMgrObject::DeleteMachineData() {
    return m_mgr->DeleteMachineData();
}

HRESULT CNodeBankMgrObject::DeleteUserData(const WCHAR* user) {
    // A null name is refused here, whereas AutoDeleteUsers below takes it to mean all the listed
    // users.
    return user ? m_mgr->DeleteUserData(user) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::AutoDeleteUsers(const WCHAR* user) {
    try {
        // The string has to outlive the manager's call, which gets a pointer to it. Null is passed
        // on as null; the manager treats it like an empty name.
        const std::u16string name = TextOrEmpty(user);
        return m_mgr->AutoDeleteUsers(user ? &name : nullptr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgrObject::UnloadUserDBs(const WCHAR* user) {
    return user ? m_mgr->UnloadUserDBs(user) : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::ResolvePathDB(const WCHAR* path, IVorString** dbName, BYTE load,
                                          BYTE* rootFlag, int64_t* hive, const WCHAR* user) {
    if (!path || !ReleaseOut(dbName)) {
        return E_POINTER;
    }
    std::u16string name;
    bool root = false;
    const std::u16string userName = TextOrEmpty(user);
    // The root flag and the user are optional, and a null is passed on as null, so the manager can
    // tell an omitted user from an empty one. The hive pointer goes through unchanged.
    const HRESULT hr = m_mgr->ResolvePathDB(path, &name, load != 0, rootFlag ? &root : nullptr,
                                            hive, user ? &userName : nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    if (rootFlag) {
        *rootFlag = root ? 1 : 0;
    }
    *dbName = MakeStringObject(name);
    // The name is converted last, so when it cannot be allocated the root flag has already been
    // written although the call fails.
    return *dbName ? hr : E_OUTOFMEMORY;
}

HRESULT CNodeBankMgrObject::PathCreate(const WCHAR* path, uint64_t revision, int32_t localMod,
                                       const WCHAR* dbName, int64_t hive) {
    // The path is required, but a null database name is accepted and reaches the manager as empty
    // text. PathSetServerDetails does the same.
    return path ? m_mgr->PathCreate(path, revision, localMod, TextOrEmpty(dbName), hive)
                : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::PathSetServerDetails(const WCHAR* path, uint64_t revision,
                                                 int32_t localMod, const WCHAR* dbName,
                                                 int64_t hive) {
    return path ? m_mgr->PathSetServerDetails(path, revision, localMod, TextOrEmpty(dbName), hive)
                : E_INVALIDARG;
}

HRESULT CNodeBankMgrObject::UpdateLastSeen(const WCHAR* user) {
    return user ? m_mgr->UpdateLastSeen(user) : E_INVALIDARG;
}

}  // namespace Nimbol
