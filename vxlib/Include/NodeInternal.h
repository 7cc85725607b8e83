// The node object's store-facing interface: what the manager that owns a
// node asks of it beyond INode, and how a node is bound to the manager it
// uses for its store operations (a node read from another process arrives
// unbound and is attached to a manager before it is handed on).
#pragma once

#include <cstdint>

#include "vxlib/Include/NodeBank.h"

inline constexpr IID IID_INodeInternal = MakeGuid("{2C672AB7-87D6-48B7-8923-D3BEACDF85CD}");

struct INodeInternal : IVorBase {
    // Binds the node to a path of the manager's store; mustExist: 0x80070003
    // when the node is not stored. Only the store's own manager binds.
    virtual HRESULT Initialize(INodeBankMgr* manager, const WCHAR* path, BYTE mustExist) = 0;
    // saveSlots: the statements a batch of saves shares, opaque to anyone
    // but the store that made the node.
    virtual HRESULT Save(void* saveSlots, BYTE silent, BYTE fromServer, const WCHAR* user) = 0;
    virtual uint64_t GetServerRevision() = 0;
    // 1 when the revision is already the current one; E_ACCESSDENIED for a
    // read-only node.
    virtual HRESULT SetServerRevision(uint64_t revision) = 0;
    virtual bool IsLocallyModified() = 0;
    virtual int32_t GetLocalMod() = 0;
    virtual bool IsNew() = 0;
    virtual HRESULT SetServerModified(BYTE flag) = 0;
    // The node keeps a reference to manager (releasing the one it held) and
    // uses it from now on; null detaches it.
    virtual void SetManager(INodeBankMgr* manager) = 0;
    // *out: a new string object holding the node's path.
    virtual HRESULT GetKey(IVorString** out) = 0;
};
