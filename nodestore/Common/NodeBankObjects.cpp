/*
 * Wraps the store's own classes in reference-counted interface objects. A call checks the
 * arguments that the wrapper itself depends on, goes to the wrapped store object, and has its text
 * or bytes turned into runtime objects that the caller must release. Nodes and change records also
 * hold a manager, which SetManager may replace while other threads read it, so it is swapped and
 * copied under m_mgrLock. A change record passes its manager on to the nodes it hands out and
 * loads absent nodes through it. Protected values travel between containers through views, and a
 * view must be closed before its container is handed out or released.
 */
#include "nodestore/Common/NodeBankObjects.h"

#include <new>

#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/sync/SmallConstObject.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace Nimbol {

namespace {

// The store's classes report a missing object as a standard failure; the
// scheme's own codes answer QueryInterface.
HRESULT AnswerPersistable(REFIID iid, void** out, IVorBase* main, const IID& mainId,
                          IVorPersist* persist) {
    // The base id and the main id get the same pointer, so two objects can be compared for
    // identity by querying both for IVorBase.
    if (iid == IID_IVorBase || iid == mainId) {
        return AnswerQuery(out, main);
    }
    // An id that is neither of the main ones nor IVorPersist reaches AnswerQuery as null, and the
    // answer for an unknown interface is made there.
    return AnswerQuery(out, iid == IID_IVorPersist ? persist : nullptr);
}

// The out argument of the object getters: null or already holding an object
// is a caller's mistake.
template <class T>
bool IsFreshOut(T** out) {
    // The pointer is read before anything is written, so the caller must set it to null first. In
    // return, a getter that fails leaves it null.
    return out && !*out;
}

}  // namespace

// The caller owns the returned reference. No length goes along with the pointer, so the object's
// text is what stands before the first zero character.
IVorString* MakeStringObject(const std::u16string& text) {
    return vxLib::CreateStringFromWide(text.c_str());
}

bool CPersistFace::GetClassID(CLSID* classId) {
    if (!classId) {
        return false;
    }
    *classId = m_classId;
    return true;
}

// Starts over an empty node that Load or Initialize fills. The methods use m_node without a null
// test, so the other constructor must be given a real node.
CNodeObject::CNodeObject() : CNodeObject(std::make_shared<CNode>()) {}

// The manager is recorded in m_mgr alone; the CNode is not told about it. SetManager does both,
// which is why HandOutNode calls it instead of passing a manager here.
CNodeObject::CNodeObject(std::shared_ptr<CNode> node, INodeBankMgr* manager)
    : CPersistFace(CLSID_Node), m_node(std::move(node)), m_mgr(manager) {}

// Out of line: callers that see the class would otherwise inline its
// deletion through an interface pointer.
ULONG CNodeObject::Release() {
    return InternalRelease();
}

// The caller receives an untyped pointer, so the cast to the requested interface has to happen
// here. INodeInternal is handled first because AnswerPersistable knows just the main interface and
// IVorPersist.
HRESULT CNodeObject::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_INodeInternal) {
        return AnswerQuery(out, static_cast<INodeInternal*>(this));
    }
    return AnswerPersistable(iid, out, static_cast<INode*>(this), IID_INode,
                             static_cast<IVorPersist*>(this));
}

// The name is the one argument tested here; the result pointer goes on to CNode as it is, null
// included. The number getters and setters below follow the same rule.
HRESULT CNodeObject::GetValueType(const WCHAR* name, uint32_t* type) {
    return name ? m_node->GetValueType(name, type) : E_INVALIDARG;
}

HRESULT CNodeObject::GetDwordValue(const WCHAR* name, uint32_t* value) {
    return name ? m_node->GetDwordValue(name, value) : E_INVALIDARG;
}

HRESULT CNodeObject::SetDwordValue(const WCHAR* name, uint32_t value) {
    return name ? m_node->SetDwordValue(name, value) : E_INVALIDARG;
}

HRESULT CNodeObject::GetQwordValue(const WCHAR* name, uint64_t* value) {
    return name ? m_node->GetQwordValue(name, value) : E_INVALIDARG;
}

HRESULT CNodeObject::SetQwordValue(const WCHAR* name, uint64_t value) {
    return name ? m_node->SetQwordValue(name, value) : E_INVALIDARG;
}

HRESULT CNodeObject::GetStringValue(const WCHAR* name, IVorString** out) {
    if (!name || !IsFreshOut(out)) {
        return E_INVALIDARG;
    }
    std::u16string text;
    const HRESULT hr = m_node->GetStringValue(name, &text);
    // The store's own failure code goes back unchanged, and *out is still null from the check
    // above.
    if (FAILED(hr)) {
        return hr;
    }
    *out = MakeStringObject(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CNodeObject::GetStringValueBuffer(const WCHAR* name, WCHAR* buffer, uint32_t* length) {
    return name ? m_node->GetStringValueBuffer(name, buffer, length) : E_INVALIDARG;
}

HRESULT CNodeObject::SetStringValueObject(const WCHAR* name, IVorString* value) {
    // Narrow string objects are refused, not converted, because the text is read with GetWide
    // below.
    if (!name || !value || value->GetType() != VorStringWide) {
        return E_INVALIDARG;
    }
    const WCHAR* text = value->GetWide();
    // A string object without text is stored as an empty string. SetStringValue, by contrast,
    // passes a null text on to CNode.
    return m_node->SetStringValue(name, text ? text : u"");
}

HRESULT CNodeObject::SetStringValue(const WCHAR* name, const WCHAR* text) {
    return name ? m_node->SetStringValue(name, text) : E_INVALIDARG;
}

namespace {

// One view of a container: it keeps its container alive while it lives.
class CKeyContainerViewObject final : public IKeyContainerView, public IVorBaseImpl {
public:
    CKeyContainerViewObject(IKeyContainer* owner, std::unique_ptr<CServicePluginObjectView> view)
        : m_owner(owner), m_view(std::move(view)) {
        // The view works on bytes inside the owner, so it takes a reference: a caller may release
        // the container first and go on using the view.
        m_owner->AddRef();
    }
    ~CKeyContainerViewObject() override {
        // The explicit reset sets the order. Members are destroyed after the destructor's body, so
        // without it the view would close after the Release below, which may already have
        // destroyed its container.
        m_view.reset();  // seals a writable view's bytes first
        m_owner->Release();
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IKeyContainerView;
        return AnswerQuery(out, known ? static_cast<IKeyContainerView*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    BYTE* Allocate(uint32_t size) override { return m_view->Allocate(size); }
    BOOL Resize(uint32_t size) override { return m_view->Resize(size) ? TRUE : FALSE; }
    void Wipe() override { m_view->Wipe(); }
    uint32_t GetSize() override { return uint32_t(m_view->GetSize()); }
    const BYTE* GetData() override { return m_view->GetData(); }
    void SetBytes(const BYTE* bytes, uint32_t size) override { m_view->SetBytes(bytes, size); }

private:
    IKeyContainer* m_owner;
    std::unique_ptr<CServicePluginObjectView> m_view;
};

}  // namespace

HRESULT CKeyContainerObject::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IKeyContainer;
    return AnswerQuery(out, known ? static_cast<IKeyContainer*>(this) : nullptr);
}

HRESULT CKeyContainerObject::OpenView(IKeyContainerView** out, BYTE writable) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    std::unique_ptr<CServicePluginObjectView> view;
    const HRESULT hr = m_container.OpenView(&view, writable != 0);
    if (FAILED(hr)) {
        return hr;
    }
    // If the allocation fails, the unique_ptr still closes the view on return.
    auto* object = new (std::nothrow) CKeyContainerViewObject(this, std::move(view));
    if (!object) {
        return E_OUTOFMEMORY;
    }
    // A new object starts with no reference; this one belongs to the caller.
    object->InternalAddRef();
    *out = object;
    return S_OK;
}

// The returned pointer is borrowed and lasts as long as the object does. A null object also gives
// null, since dynamic_cast lets null through.
CServicePluginObject* KeyContainerOf(IVorBase* object) {
    auto* container = dynamic_cast<CKeyContainerObject*>(object);
    return container ? &container->Container() : nullptr;
}

HRESULT MakeKeyContainerObject(CKeyContainerObject** out) {
    auto* object = new (std::nothrow) CKeyContainerObject;
    if (!object) {
        return E_OUTOFMEMORY;
    }
    object->InternalAddRef();
    *out = object;
    return S_OK;
}

HRESULT CNodeObject::GetProtectedValue(const WCHAR* name, IVorBase** out) {
    if (!name || !IsFreshOut(out)) {
        return E_INVALIDARG;
    }
    // Declared before the views, so it is destroyed after them on each return path and no view
    // outlives its container.
    std::unique_ptr<CServicePluginObject> bytes;
    HRESULT hr = m_node->GetProtectedValue(name, &bytes);
    if (FAILED(hr)) {
        return hr;
    }
    CKeyContainerObject* container = nullptr;
    hr = MakeKeyContainerObject(&container);
    if (FAILED(hr)) {
        return hr;
    }
    // The bytes move from one protected container to the other through two
    // views, never through a plain buffer of ours.
    std::unique_ptr<CServicePluginObjectView> from;
    std::unique_ptr<CServicePluginObjectView> to;
    hr = bytes->OpenView(&from, false);
    if (SUCCEEDED(hr)) {
        hr = container->Container().OpenView(&to, true);
    }
    if (FAILED(hr)) {
        // The raw pointer carries the container's one reference, so this path has to give it back
        // or the container would leak.
        container->Release();
        return hr;
    }
    to->SetBytes(from->GetData(), from->GetSize());
    // Closing the writable view seals the copied bytes. It must happen before the container goes
    // out, or the caller could receive it with a view still open.
    to.reset();
    *out = static_cast<IKeyContainer*>(container);
    return S_OK;
}

HRESULT CNodeObject::GetBinaryValueObject(const WCHAR* name, IVorMemory** out) {
    if (!name || !IsFreshOut(out)) {
        return E_INVALIDARG;
    }
    uint32_t size = 0;
    // A null buffer asks for the size alone. For a value of 5 bytes, size becomes 5, the vector
    // gets 5 bytes and the second call fills them.
    HRESULT hr = m_node->GetBinaryValue(name, nullptr, &size);
    // Too small a buffer is an expected answer to the size question, so it does not end the call;
    // other failures do.
    if (FAILED(hr) && hr != NB_E_BUFFER_TOO_SMALL) {
        return hr;
    }
    std::vector<uint8_t> bytes(size);
    // The value may have changed since the size was asked. A failure now goes to the caller
    // without another try, and on success the size reported by this call is the one used.
    hr = m_node->GetBinaryValue(name, bytes.data(), &size);
    if (FAILED(hr)) {
        return hr;
    }
    return MakeMemoryObject(bytes.data(), size, out);
}

HRESULT MakeMemoryObject(const uint8_t* bytes, size_t size, IVorMemory** out) {
    // SetData takes a 32-bit count. Without this test a size of 0x100000005 would be cast to 5 and
    // the object would silently hold a truncated copy.
    if (size > UINT32_MAX) {
        return E_INVALIDARG;
    }
    IVorBase* object = vxLib::CreateMemoryObject();
    if (!object) {
        return E_OUTOFMEMORY;
    }
    IVorMemory* memory = nullptr;
    const HRESULT hr = object->QueryInterface(IID_IVorMemory, reinterpret_cast<void**>(&memory));
    // The query added a reference of its own, so the first one can go. If the query failed, this
    // frees the object.
    object->Release();
    if (FAILED(hr) || !memory) {
        return E_OUTOFMEMORY;
    }
    // With size 0 the new object is handed out as created, so bytes may be null in that case.
    if (size != 0 && !memory->SetData(bytes, DWORD(size))) {
        memory->Release();
        return E_OUTOFMEMORY;
    }
    *out = memory;
    return S_OK;
}

HRESULT CNodeObject::GetBinaryValue(const WCHAR* name, BYTE* buffer, uint32_t* size) {
    return name ? m_node->GetBinaryValue(name, buffer, size) : E_INVALIDARG;
}

HRESULT CNodeObject::SetProtectedValue(const WCHAR* name, IVorBase* container) {
    if (!name || !container) {
        return E_INVALIDARG;
    }
    // The store needs the CServicePluginObject inside the container, which the interface does not
    // expose. An object of another class is therefore refused with E_NOINTERFACE.
    CServicePluginObject* own = KeyContainerOf(container);
    return own ? m_node->SetProtectedValue(name, own) : E_NOINTERFACE;
}

HRESULT CNodeObject::SetBinaryValueObject(const WCHAR* name, IVorMemory* value) {
    if (!name || !value) {
        return E_INVALIDARG;
    }
    // Unlike a protected container, the memory object is read through its interface alone, so an
    // implementation from elsewhere works too.
    return m_node->SetBinaryValue(name, static_cast<const uint8_t*>(value->GetData()),
                                  value->GetSize());
}

HRESULT CNodeObject::SetBinaryValue(const WCHAR* name, const BYTE* bytes, uint32_t size) {
    return name ? m_node->SetBinaryValue(name, bytes, size) : E_INVALIDARG;
}

HRESULT CNodeObject::GetUnsupportedValue(const WCHAR* name) {
    return name ? m_node->GetUnsupportedValue(name) : E_INVALIDARG;
}

HRESULT CNodeObject::SetUnsupportedValue(const WCHAR* name) {
    return name ? m_node->SetUnsupportedValue(name) : E_INVALIDARG;
}

HRESULT CNodeObject::DeleteValue(const WCHAR* name) {
    return name ? m_node->DeleteValue(name) : E_INVALIDARG;
}

void CNodeObject::DeleteAllValues() {
    m_node->DeleteAllValues();
}

HRESULT CNodeObject::RenameValue(const WCHAR* oldName, const WCHAR* newName) {
    // Just the old name is tested; a null newName reaches CNode, which decides what it means.
    return oldName ? m_node->RenameValue(oldName, newName) : E_INVALIDARG;
}

HRESULT CNodeObject::EnumValues(IEnumValues** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    CEnumValuesObject* values = nullptr;
    HRESULT hr = CreateModuleObject(&values);
    if (FAILED(hr)) {
        return E_OUTOFMEMORY;
    }
    // The listing takes a share of the CNode, so it stays usable after this wrapper has been
    // released.
    hr = values->Fill(m_node);
    if (FAILED(hr)) {
        values->Release();
        return hr;
    }
    *out = values;
    return S_OK;
}

HRESULT CNodeObject::GetMaxSizes(uint64_t* maxName, uint64_t* maxValue) {
    return m_node->GetMaxSizes(maxName, maxValue);
}

HRESULT CNodeObject::GetReservedObject(INodeReserved** out) {
    return m_node->GetReservedObject(out);
}

HRESULT CNodeObject::GetSyncState(uint32_t* state) {
    // A counted copy, so the manager stays alive through the call below even if SetManager
    // replaces it meanwhile.
    vxLib::CVorPtr<INodeBankMgr> manager = Manager();
    // A node received through a proxy has no store manager of its own, so its state is asked by
    // key from the bound manager. The node answers for itself when none is bound.
    if (!manager) {
        return m_node->GetSyncState(state);
    }
    return manager->GetSyncState(m_node->GetKey().c_str(), state, nullptr);
}

HRESULT CNodeObject::Initialize(INodeBankMgr* manager, const WCHAR* path, BYTE mustExist) {
    // A null manager also ends as null here, so it gets E_INVALIDARG just like a proxy.
    auto* local = dynamic_cast<CNodeBankMgrObject*>(manager);
    if (!local || !path) {
        return E_INVALIDARG;
    }
    const HRESULT hr = m_node->Initialize(local->Manager(), path, mustExist != 0);
    // Binding waits for success, so a failed Initialize leaves m_mgr as it was.
    if (SUCCEEDED(hr)) {
        SetManager(manager);
    }
    return hr;
}

HRESULT CNodeObject::Save(void* saveSlots, BYTE silent, BYTE fromServer, const WCHAR* user) {
    if (!saveSlots) {
        return E_POINTER;
    }
    // The untyped pointer must really be a CNodeSaveSlots, as nothing can check it here. A null
    // user becomes an empty view; otherwise the view points into the caller's text, which must
    // last through the call.
    return m_node->Save(static_cast<CNodeSaveSlots*>(saveSlots), silent != 0, fromServer != 0,
                        user ? std::u16string_view(user) : std::u16string_view());
}

void CNodeObject::SetManager(INodeBankMgr* manager) {
    // The store behind the node is the manager's own only in process; a
    // proxy's node cannot be written here.
    auto* local = dynamic_cast<CNodeBankMgrObject*>(manager);
    m_node->SetManager(local ? local->Manager() : nullptr);
    // Declared before the guard and so destroyed after it. Following the swap it holds the former
    // manager, whose release, possibly its last, then runs outside m_mgrLock.
    vxLib::CVorPtr<INodeBankMgr> previous(manager);
    std::lock_guard guard(m_mgrLock);
    m_mgr.Swap(previous);
}

vxLib::CVorPtr<INodeBankMgr> CNodeObject::Manager() {
    std::lock_guard guard(m_mgrLock);
    // The copy is made before the guard is destroyed, so its reference is counted while the lock
    // still keeps the pointer from being swapped.
    return m_mgr;
}

// Unlike GetStringValue, this does not require *out to be null and overwrites it, so a reference
// held there must be released beforehand.
HRESULT CNodeObject::GetKey(IVorString** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = MakeStringObject(m_node->GetKey());
    return *out ? S_OK : E_OUTOFMEMORY;
}

bool CNodeObject::IsReadOnly() {
    return m_node->IsReadOnly();
}

HRESULT CNodeValueObject::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorPersist;
    return AnswerQuery(out, known ? static_cast<IVorPersist*>(this) : nullptr);
}

namespace {

class CNodeValueCollection final : public vxLib::CIndexValueCollectionImpl {
public:
    bool CreateObject(const CLSID& classId, vxLib::CVorPtr<IVorBase>& out) override {
        if (classId != CLSID_NodeValue) {
            return CIndexValueCollectionImpl::CreateObject(classId, out);
        }
        auto* value = new (std::nothrow) CNodeValueObject();
        if (!value) {
            return false;
        }
        value->InternalAddRef();
        // Attach takes over the reference just counted without adding another, so the value
        // arrives with a count of one.
        out.Attach(static_cast<IVorPersist*>(value));
        return true;
    }
};

}  // namespace

IVorIndexValueCollection* CreateNodeValueCollection() {
    auto* collection = new (std::nothrow) CNodeValueCollection();
    if (!collection) {
        return nullptr;
    }
    collection->InternalAddRef();
    return collection;
}

CChangeInfoObject::CChangeInfoObject() : CChangeInfoObject(std::make_shared<CChangeInfo>()) {}

CChangeInfoObject::CChangeInfoObject(std::shared_ptr<CChangeInfo> change)
    : CPersistFace(CLSID_ChangeInfo), m_change(std::move(change)) {}

HRESULT CChangeInfoObject::QueryInterface(REFIID iid, void** out) {
    return AnswerPersistable(iid, out, static_cast<IChangeInfo*>(this), IID_IChangeInfo,
                             static_cast<IVorPersist*>(this));
}

namespace {

// manager: the one a received record is attached to; null in process, where
// the store behind the node serves.
HRESULT HandOutNode(HRESULT hr, std::shared_ptr<CNode> node, INodeBankMgr* manager, INode** out) {
    if (FAILED(hr)) {
        return hr;
    }
    // An absent node is a success with *out left null, so callers have to test the pointer as well
    // as the code.
    if (!node) {
        return S_OK;
    }
    CNodeObject* object = new (std::nothrow) CNodeObject(std::move(node));
    if (!object) {
        return E_OUTOFMEMORY;
    }
    object->InternalAddRef();
    // SetManager is skipped for null on purpose: it would replace the store manager behind the
    // node with null, and in process that is the one the node relies on.
    if (manager) {
        object->SetManager(manager);
    }
    *out = object;
    return S_OK;
}

}  // namespace

void CChangeInfoObject::SetManager(INodeBankMgr* manager) {
    vxLib::CVorPtr<INodeBankMgr> held(manager);
    CChangeInfo::NodeLoader loader;
    if (manager) {
        // The loader captures its own reference to the manager, apart from m_mgr. Calling
        // SetManager with null installs an empty loader and so drops that reference as well.
        loader = [held](const std::u16string& key, std::shared_ptr<CNode>* node) {
            vxLib::CVorPtr<INode> opened;
            const HRESULT hr = held->OpenNode(key.c_str(), &opened);
            if (FAILED(hr)) {
                return hr;
            }
            // The record needs the CNode inside the wrapper. Its shared pointer keeps the node
            // alive when the wrapper is released at the end of the loader.
            auto* object = dynamic_cast<CNodeObject*>(opened.Get());
            if (!object) {
                return E_NOINTERFACE;
            }
            *node = object->Node();
            return S_OK;
        };
    }
    m_change->SetNodeLoader(std::move(loader));
    // As in CNodeObject::SetManager, the guard is destroyed before held, so the former manager is
    // released without the lock.
    std::lock_guard guard(m_mgrLock);
    m_mgr.Swap(held);
}

vxLib::CVorPtr<INodeBankMgr> CChangeInfoObject::Manager() {
    std::lock_guard guard(m_mgrLock);
    return m_mgr;
}

HRESULT CChangeInfoObject::GetNode(INode** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    std::shared_ptr<CNode> node;
    const HRESULT hr = m_change->GetNode(&node);
    // The temporary from Manager() lives until the statement ends, so the raw pointer stays good
    // throughout HandOutNode even if another thread replaces the manager.
    return HandOutNode(hr, std::move(node), Manager().Get(), out);
}

HRESULT CChangeInfoObject::GetNodeOld(INode** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    std::shared_ptr<CNode> node;
    const HRESULT hr = m_change->GetNodeOld(&node);
    return HandOutNode(hr, std::move(node), Manager().Get(), out);
}

HRESULT CChangeInfoObject::GetInfoValue(uint32_t key, uint64_t* value) {
    return m_change->GetInfoValue(key, value);
}

CEnumNodesObject::CEnumNodesObject() : CEnumNodesObject(std::make_shared<CEnumNodes>()) {}

CEnumNodesObject::CEnumNodesObject(std::shared_ptr<CEnumNodes> names, IVorBase* holder)
    : CPersistFace(CLSID_EnumNodes), m_names(std::move(names)) {
    // Attach does not count, hence the AddRef before it. No method calls the holder; it is merely
    // kept alive as long as the listing.
    if (holder) {
        holder->AddRef();
        m_holder.Attach(holder);
    }
}

HRESULT CEnumNodesObject::QueryInterface(REFIID iid, void** out) {
    return AnswerPersistable(iid, out, static_cast<IEnumNodes*>(this), IID_IEnumNodes,
                             static_cast<IVorPersist*>(this));
}

HRESULT CEnumNodesObject::Count(uint64_t* count) {
    return m_names->Count(count);
}

HRESULT CEnumNodesObject::GetItem(uint64_t index, IVorString** out) {
    if (!IsFreshOut(out)) {
        return E_INVALIDARG;
    }
    std::u16string name;
    const HRESULT hr = m_names->GetItem(index, &name);
    if (FAILED(hr)) {
        return hr;
    }
    *out = MakeStringObject(name);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CEnumNodesObject::GetName(uint64_t index, WCHAR* buffer, uint32_t* size) {
    return m_names->GetName(index, buffer, size);
}

// IVorPersist is not offered, so a value listing cannot be streamed the way a node listing can.
HRESULT CEnumValuesObject::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IEnumValues;
    return AnswerQuery(out, known ? static_cast<IEnumValues*>(this) : nullptr);
}

HRESULT CEnumValuesObject::GetItem(uint64_t index, IVorString** out, uint32_t* type) {
    if (!IsFreshOut(out)) {
        return E_INVALIDARG;
    }
    std::u16string name;
    // The type is passed on untested and filled in this step, so it may already be set when making
    // the string fails with E_OUTOFMEMORY.
    const HRESULT hr = m_values.GetItem(index, &name, type);
    if (FAILED(hr)) {
        return hr;
    }
    *out = MakeStringObject(name);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CEnumValuesObject::Fill(const std::shared_ptr<CNode>& node) {
    // m_values is given a bare pointer below; this share keeps the node alive for it. m_node is
    // declared before m_values, so it is also destroyed after it.
    m_node = node;
    return m_values.Fill(node.get());
}

}  // namespace Nimbol
