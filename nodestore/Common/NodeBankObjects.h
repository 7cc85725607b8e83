// The store's objects as the object scheme hands them out: the node, its
// value, the change record and the two listings, each over the store's own
// class, so that a module's factory can create them by id and a copy read
// from another process answers the same operations.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "nodestore/Common/ChangeInfo.h"
#include "nodestore/Common/EnumNodes.h"
#include "nodestore/Common/Node.h"
#include "nodestore/Common/NodeValue.h"
#include "nodestore/Common/ServicePluginObject.h"
#include "vxlib/Include/NodeBank.h"
#include "vxlib/Include/NodeInternal.h"
#include "vxlib/Include/VorPersist.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPersist.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// A new string object holding text (null when it cannot be made).
IVorString* MakeStringObject(const std::u16string& text);

// The persistable part every object below shares: IVorPersist's slots over
// the runtime's persistence base and the class's own Write and Read.
class CPersistFace : public IVorPersist, public vxLib::CPersistImpl {
public:
    explicit CPersistFace(const CLSID& classId) : m_classId(classId) {}
    // The stream's Save and Load are here, the archive's in each class below;
    // both stay visible in every class.
    using vxLib::CPersistImpl::Load;
    using vxLib::CPersistImpl::Save;
    bool GetSizeMax(uint64_t* size) override { return PersistGetSizeMax(size); }
    bool Save(IVorStream* stream) override { return PersistSave(stream); }
    bool Load(IVorStream* stream) override { return PersistLoad(stream); }
    bool IsDirty() override { return PersistIsDirty(); }
    bool SetDirty(bool dirty) override { return PersistSetDirty(dirty); }
    bool GetClassID(CLSID* classId) override;

private:
    CLSID m_classId;
};

// A node is bound to the manager it was made or received by: the store's
// manager object in process, the manager's proxy in a client. Without one
// (a node of a change record) the store's own manager behind the node serves.
class CNodeObject final : public INode,
                          public INodeInternal,
                          public CPersistFace,
                          public IVorBaseImpl {
public:
    CNodeObject();
    // manager: the manager the node uses (held).
    explicit CNodeObject(std::shared_ptr<CNode> node, INodeBankMgr* manager = nullptr);

    using CPersistFace::Load;
    using CPersistFace::Save;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override;

    HRESULT GetValueType(const WCHAR* name, uint32_t* type) override;
    HRESULT GetDwordValue(const WCHAR* name, uint32_t* value) override;
    HRESULT SetDwordValue(const WCHAR* name, uint32_t value) override;
    HRESULT GetQwordValue(const WCHAR* name, uint64_t* value) override;
    HRESULT SetQwordValue(const WCHAR* name, uint64_t value) override;
    HRESULT GetStringValue(const WCHAR* name, IVorString** out) override;
    HRESULT GetStringValueBuffer(const WCHAR* name, WCHAR* buffer, uint32_t* length) override;
    HRESULT SetStringValueObject(const WCHAR* name, IVorString* value) override;
    HRESULT SetStringValue(const WCHAR* name, const WCHAR* text) override;
    HRESULT GetProtectedValue(const WCHAR* name, IVorBase** out) override;
    HRESULT GetBinaryValueObject(const WCHAR* name, IVorMemory** out) override;
    HRESULT GetBinaryValue(const WCHAR* name, BYTE* buffer, uint32_t* size) override;
    HRESULT SetProtectedValue(const WCHAR* name, IVorBase* container) override;
    HRESULT SetBinaryValueObject(const WCHAR* name, IVorMemory* value) override;
    HRESULT SetBinaryValue(const WCHAR* name, const BYTE* bytes, uint32_t size) override;
    HRESULT GetUnsupportedValue(const WCHAR* name) override;
    HRESULT SetUnsupportedValue(const WCHAR* name) override;
    HRESULT DeleteValue(const WCHAR* name) override;
    void DeleteAllValues() override;
    HRESULT RenameValue(const WCHAR* oldName, const WCHAR* newName) override;
    HRESULT EnumValues(IEnumValues** out) override;
    HRESULT GetMaxSizes(uint64_t* maxName, uint64_t* maxValue) override;
    HRESULT GetReservedObject(INodeReserved** out) override;
    HRESULT Reserved26() override { return E_NOTIMPL; }
    HRESULT Reserved27() override { return E_NOTIMPL; }
    HRESULT GetSyncState(uint32_t* state) override;
    bool IsReadOnly() override;

    HRESULT Initialize(INodeBankMgr* manager, const WCHAR* path, BYTE mustExist) override;
    HRESULT Save(void* saveSlots, BYTE silent, BYTE fromServer, const WCHAR* user) override;
    uint64_t GetServerRevision() override { return m_node->GetServerRevision(); }
    HRESULT SetServerRevision(uint64_t revision) override {
        return m_node->SetServerRevision(revision);
    }
    bool IsLocallyModified() override { return m_node->IsLocallyModified(); }
    int32_t GetLocalMod() override { return m_node->GetLocalMod(); }
    bool IsNew() override { return m_node->IsNew(); }
    HRESULT SetServerModified(BYTE flag) override { return m_node->SetServerModified(flag != 0); }
    void SetManager(INodeBankMgr* manager) override;
    HRESULT GetKey(IVorString** out) override;

    const std::shared_ptr<CNode>& Node() const { return m_node; }

private:
    bool Save(vxLib::CArchive& archive) override { return m_node->Write(archive); }
    bool Load(vxLib::CArchive& archive) override { return m_node->Read(archive); }
    vxLib::CVorPtr<INodeBankMgr> Manager();

    std::shared_ptr<CNode> m_node;
    std::mutex m_mgrLock;
    vxLib::CVorPtr<INodeBankMgr> m_mgr;
};

// A value alone: only its persisted form is reached through the scheme.
class CNodeValueObject final : public CPersistFace, public IVorBaseImpl {
public:
    CNodeValueObject() : CPersistFace(CLSID_NodeValue) {}

    using CPersistFace::Load;
    using CPersistFace::Save;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    CNodeValue& Value() { return m_value; }

private:
    bool Save(vxLib::CArchive& archive) override { return m_value.Write(archive); }
    bool Load(vxLib::CArchive& archive) override { return m_value.Read(archive); }

    CNodeValue m_value;
};

// A new runtime index collection (one reference, null when out of memory)
// whose load makes the store's value objects by their object id itself and
// leaves every other class to the runtime.
IVorIndexValueCollection* CreateNodeValueCollection();

class CChangeInfoObject final : public IChangeInfo, public CPersistFace, public IVorBaseImpl {
public:
    CChangeInfoObject();
    explicit CChangeInfoObject(std::shared_ptr<CChangeInfo> change);

    using CPersistFace::Load;
    using CPersistFace::Save;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    uint32_t GetNotifyType() override { return m_change->GetNotifyType(); }
    uint32_t GetTiming() override { return m_change->GetTiming(); }
    int32_t Reserved5() override { return 0; }
    int32_t GetKeyType() override { return m_change->GetKeyType(); }
    int32_t GetKeyTypeOld() override { return m_change->GetKeyTypeOld(); }
    const WCHAR* GetUsername() override { return m_change->GetUsername().c_str(); }
    const WCHAR* GetKey() override { return m_change->GetKey().c_str(); }
    const WCHAR* GetKeyOld() override { return m_change->GetKeyOld().c_str(); }
    const WCHAR* GetValueName() override { return m_change->GetValueName().c_str(); }
    const WCHAR* GetValueNameOld() override { return m_change->GetValueNameOld().c_str(); }
    HRESULT GetNode(INode** out) override;
    HRESULT GetNodeOld(INode** out) override;
    HRESULT GetInfoValue(uint32_t key, uint64_t* value) override;
    int32_t Reserved16() override { return 3; }
    void Reserved17() override {}
    int32_t GetResult() override { return m_change->GetResult(); }
    void SetResult(int32_t result) override { m_change->SetResult(result); }

    const std::shared_ptr<CChangeInfo>& Change() const { return m_change; }
    // Binds a record received from another process to the manager it came
    // through, as its nodes are: the nodes it hands out use that manager, and
    // a node it does not carry is loaded through it.
    void SetManager(INodeBankMgr* manager);

private:
    bool Save(vxLib::CArchive& archive) override { return m_change->Write(archive); }
    bool Load(vxLib::CArchive& archive) override { return m_change->Read(archive); }
    vxLib::CVorPtr<INodeBankMgr> Manager();

    std::shared_ptr<CChangeInfo> m_change;
    std::mutex m_mgrLock;
    vxLib::CVorPtr<INodeBankMgr> m_mgr;
};

class CEnumNodesObject final : public IEnumNodes, public CPersistFace, public IVorBaseImpl {
public:
    CEnumNodesObject();
    explicit CEnumNodesObject(std::shared_ptr<CEnumNodes> names, IVorBase* holder = nullptr);

    using CPersistFace::Load;
    using CPersistFace::Save;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Count(uint64_t* count) override;
    HRESULT GetItem(uint64_t index, IVorString** out) override;
    HRESULT GetName(uint64_t index, WCHAR* buffer, uint32_t* size) override;

    const std::shared_ptr<CEnumNodes>& Names() const { return m_names; }

private:
    bool Save(vxLib::CArchive& archive) override { return m_names->Write(archive); }
    bool Load(vxLib::CArchive& archive) override { return m_names->Read(archive); }

    std::shared_ptr<CEnumNodes> m_names;
    vxLib::CVorPtr<IVorBase> m_holder;
};

// Made only by a node's EnumValues.
class CEnumValuesObject final : public IEnumValues, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Count(uint64_t* count) override { return m_values.Count(count); }
    HRESULT GetItem(uint64_t index, IVorString** out, uint32_t* type) override;
    HRESULT GetName(uint64_t index, WCHAR* buffer, uint32_t* size, uint32_t* type) override {
        return m_values.GetName(index, buffer, size, type);
    }

    HRESULT Fill(const std::shared_ptr<CNode>& node);

private:
    std::shared_ptr<CNode> m_node;
    CEnumValues m_values;
};

// The protected key container as the object scheme hands it out.
class CKeyContainerObject final : public IKeyContainer, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void Clear() override { m_container.Clear(); }
    void SetBytes(const BYTE* bytes, uint32_t size) override { m_container.SetBytes(bytes, size); }
    void SetMode(BYTE mode) override { m_container.SetMode(mode); }
    HRESULT OpenView(IKeyContainerView** out, BYTE writable) override;

    CServicePluginObject& Container() { return m_container; }

private:
    CServicePluginObject m_container;
};

// The container of a scheme object of this module; null for any other.
CServicePluginObject* KeyContainerOf(IVorBase* object);
// A new, empty key container object with one reference.
HRESULT MakeKeyContainerObject(CKeyContainerObject** out);

// A new memory object of the runtime holding a copy of the bytes.
HRESULT MakeMemoryObject(const uint8_t* bytes, size_t size, IVorMemory** out);

}  // namespace Nimbol

#pragma GCC visibility pop
