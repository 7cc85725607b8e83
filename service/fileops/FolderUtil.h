// The folder utility. The own-change list: a command thread notes each change
// it is about to make in a sync folder, and notes it again when the change is
// complete, so that the event handler can drop the report the watcher sends
// back for it. An entry is good for two seconds after its last note; expired
// entries are swept, so entries nobody asks about do not pile up. Shared-folder
// marking: a shared folder gets a desktop.ini that gives it the shared icon.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vxlib/Include/VorNodeBank.h"

#pragma GCC visibility push(hidden)

class CFolderUtil {
public:
    static constexpr uint64_t kValidityMs = 2000;

    // kind is the command type the handler would otherwise produce (7, 9, 11,
    // 12, 13 or 14); only the renames use a second path (old first, new second).
    void AddOwnChange(int32_t kind, const std::u16string& path,
                      const std::u16string& secondPath = {});
    void RemoveOwnChange(int32_t kind, const std::u16string& path,
                         const std::u16string& secondPath = {});
    // True when the change was noted less than two seconds ago; an expired
    // entry is erased.
    bool IsOwnChange(int32_t kind, const std::u16string& path,
                     const std::u16string& secondPath = {});
    // Erases every expired entry; the number erased.
    size_t SweepExpired();
    size_t GetCount();

    // Writes (shared) or deletes (not shared) the folder's desktop.ini and
    // tells the file manager that the folder changed. S_OK; E_FAIL when the
    // folder cannot be read; the Windows error as an HRESULT when desktop.ini
    // could not be written or deleted (a missing desktop.ini is no failure),
    // after the other steps ran; E_OUTOFMEMORY on an allocation failure.
    static HRESULT ApplyFolderSettings(const std::u16string& folder, bool shared);

private:
    using Key = std::pair<std::u16string, std::u16string>;
    std::mutex m_lock;
    // kind → (path, second path) → process clock time in ms of the last note
    std::map<int32_t, std::map<Key, uint64_t>> m_changes;
};

// The process's list, made on first use.
CFolderUtil& GetFolderUtil();

// Whether the folder at path, or one of the folders above it, is shared, by
// the cache's local folder rows.
bool FindFlaggedAncestor(IVorNodeBank* cache, const std::u16string& path);

#pragma GCC visibility pop
