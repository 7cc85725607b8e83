#include "service/fileops/FolderUtil.h"

#include "include/PathUtils.h"
#include "platform/clock/Clock.h"
#include "service/fileops/FileFolderOperation.h"

namespace {

// An entry noted "in the future" cannot come from this clock; it is treated as expired.
bool IsFresh(uint64_t notedMs, uint64_t nowMs) {
    return notedMs <= nowMs && nowMs - notedMs < CFolderUtil::kValidityMs;
}

}  // namespace

void CFolderUtil::AddOwnChange(int32_t kind, const std::u16string& path,
                               const std::u16string& secondPath) {
    const uint64_t nowMs = vxplat::ClockNowMs();
    std::lock_guard guard(m_lock);
    m_changes[kind][{path, secondPath}] = nowMs;
}

void CFolderUtil::RemoveOwnChange(int32_t kind, const std::u16string& path,
                                  const std::u16string& secondPath) {
    std::lock_guard guard(m_lock);
    const auto ofKind = m_changes.find(kind);
    if (ofKind == m_changes.end()) {
        return;
    }
    ofKind->second.erase({path, secondPath});
}

bool CFolderUtil::IsOwnChange(int32_t kind, const std::u16string& path,
                              const std::u16string& secondPath) {
    const uint64_t nowMs = vxplat::ClockNowMs();
    std::lock_guard guard(m_lock);
    const auto ofKind = m_changes.find(kind);
    if (ofKind == m_changes.end()) {
        return false;
    }
    const auto entry = ofKind->second.find({path, secondPath});
    if (entry == ofKind->second.end()) {
        return false;
    }
    if (IsFresh(entry->second, nowMs)) {
        return true;
    }
    ofKind->second.erase(entry);
    return false;
}

size_t CFolderUtil::SweepExpired() {
    const uint64_t nowMs = vxplat::ClockNowMs();
    std::lock_guard guard(m_lock);
    size_t erased = 0;
    for (auto& [kind, entries] : m_changes) {
        erased += std::erase_if(
            entries, [nowMs](const auto& entry) { return !IsFresh(entry.second, nowMs); });
    }
    return erased;
}

size_t CFolderUtil::GetCount() {
    std::lock_guard guard(m_lock);
    size_t count = 0;
    for (const auto& [kind, entries] : m_changes) {
        count += entries.size();
    }
    return count;
}

CFolderUtil& GetFolderUtil() {
    static CFolderUtil util;
    return util;
}

bool FindFlaggedAncestor(IVorNodeBank* cache, const std::u16string& path) {
    if (!cache) {
        return false;
    }
    std::u16string current = path;
    for (;;) {
        CFileFolderOperation* row = new CFileFolderOperation();
        row->AddRef();
        const bool found = SUCCEEDED(cache->GetFolderByPath(current.c_str(), row, false)) &&
                           !row->GetPath().empty();
        const bool shared = found && row->GetSharedFlag();
        const uint64_t localId = found ? row->GetLocalId() : 0;
        const std::u16string rowPath = found ? row->GetPath() : std::u16string();
        row->Release();
        if (!found) {
            return false;
        }
        if (shared) {
            return true;
        }
        CStringW parent;
        if (localId == 0 || !GetParentFolder(CStringW(rowPath.c_str()), parent)) {
            return false;
        }
        current = parent.GetString();
    }
}
