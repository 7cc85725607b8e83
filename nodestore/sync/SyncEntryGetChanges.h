// The pull: every property bag of the account that changed since its stored
// change revision is written into the node tree, challenges are answered by a
// follow-up pull, and a complete pull stores the new revision and queues a
// push.
#pragma once

#include "nodestore/sync/SyncEntry.h"
#include "nodestore/sync/SyncMgr.h"
#include "schema/nodebank/NodebankSchema.h"

namespace Nimbol {

class CNode;

// How many characters a pulled path and one of its names may have.
inline constexpr size_t kMaxNodePathChars = 4096;
inline constexpr size_t kMaxNodeNameChars = 255;

class CSyncEntryGetChangesV2 : public SyncEntryT {
public:
    static HRESULT Create(std::shared_ptr<ISyncEntry>* out, std::u16string_view account,
                          std::u16string_view hivePath, bool notify, uint8_t queueOption,
                          ChallengeAnswers* answers, bool group);
    HRESULT SetChallengeAnswers(ChallengeAnswers* answers);
    const char16_t* GetName() const override { return u"GetChanges"; }
    HRESULT Requeue(bool front) override;

protected:
    HRESULT Run() override;
    std::shared_ptr<SyncEntryT> MakeCopy() override;

private:
    HRESULT RequestChanges();
    HRESULT HandleChangeList(const vxschema::nodebank::GetChangeListResponse2& reply);
    HRESULT ApplyBags(const vxschema::nodebank::GetChangeListResponse2& reply);
    HRESULT ApplyBag(std::vector<std::shared_ptr<CNode>>* nodes,
                     const vxschema::nodebank::ReadPBagResponse& bag);
    std::u16string NodePathOf(std::u16string_view bagPath) const;
    bool IsLocallyDeleted(const std::u16string& nodePath, uint64_t* revision);
    HRESULT RemoveAbsentValues(CNode& node, const std::vector<std::u16string>& names);
    HRESULT RemoveAbsentChildren(const std::u16string& nodePath,
                                 const std::vector<std::u16string>& names);
    HRESULT RemoveSyncedChild(const std::u16string& path);
    HRESULT DropSubtree(const std::u16string& path);
    std::u16string ReadFilter(bool userEntry);
    void FinishRound();

    bool m_bToken = true;
    bool m_bRound = true;
    ChallengeAnswers m_mapAnswers;
};

// Whether two nodes hold the same values (names, types and data).
HRESULT CompareNodeValues(CNode& a, CNode& b, bool* same);
// The filter text as a URL query value.
std::string EscapeFilter(std::u16string_view filter);
// Checks a pulled bag's path: relative to the hive, non-empty components,
// within the length limits, and no hive path inside it.
bool IsValidBagPath(std::u16string_view path);

}  // namespace Nimbol
