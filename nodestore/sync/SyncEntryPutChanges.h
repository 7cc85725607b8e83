// The push: the account's locally changed and deleted nodes go to the
// service in one list; the nodes the service took are marked synced, the
// deletions it took are purged.
#pragma once

#include "nodestore/sync/SyncEntry.h"
#include "nodestore/sync/SyncMgr.h"
#include "schema/nodebank/NodebankSchema.h"

namespace Nimbol {

class CNode;

// The per-path status the service answers for a node it took.
inline constexpr uint32_t kPathStatusOk = 0;

class CSyncEntryPutChanges : public SyncEntryT {
public:
    static HRESULT Create(std::shared_ptr<ISyncEntry>* out, std::u16string_view account,
                          uint8_t queueOption, bool group);
    const char16_t* GetName() const override { return u"PutChanges"; }

protected:
    HRESULT Run() override;
    std::shared_ptr<SyncEntryT> MakeCopy() override;

private:
    HRESULT PushChanges();
    HRESULT ToServerPath(std::u16string* path);
};

HRESULT AddNodeValues(CNode& node, vxschema::nodebank::Node* out);
// The code and text of a refusal body ("[/]<decimal code> text").
void ParseRefusal(const std::string& body, uint32_t* code, std::u16string* text);

}  // namespace Nimbol
