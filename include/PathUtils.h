// String-level Windows path operations on path strings (no file-system
// access), and the transfer counters of uploads. The path helpers never
// throw: an allocation failure is recorded as an error record and is false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/CString.h"

#pragma GCC visibility push(hidden)

// Removes the last element and its separator; whether something was removed.
bool PathRemoveFileSpecInPlace(CStringW& path);
// Adds a trailing backslash when missing and the path stays below MAX_PATH.
bool PathAddBackslashInPlace(CStringW& path);
// Removes one trailing backslash; a root ("C:\", "\") keeps it.
bool PathRemoveBackslashInPlace(CStringW& path);
// out = the text after the last backslash; whether it is not empty.
bool GetFileNamePart(const CStringW& path, CStringW& out);
// The text after the last backslash: the whole path when it has none.
std::u16string FileNamePart(std::u16string_view path);
bool GetParentFolder(const CStringW& path, CStringW& out);
bool CopyWithBackslash(const CStringW& path, CStringW& out);
bool CopyWithoutBackslash(const CStringW& path, CStringW& out);
// path + "\" + part, every "/" of part made "\"; false when the result would
// reach MAX_PATH (path is then unchanged).
bool PathAppendInPlace(CStringW& path, const CStringW& part);
bool CombinePath(const CStringW& base, const CStringW& part, CStringW& out);
// Whether path equals folder or lies below it, comparing whole components
// without regard to case ("C:\Sync2\x" is not below "C:\Sync").
bool IsSameOrSubPath(const CStringW& path, const CStringW& folder);
// Appends to out the components of path below base, in the path's own case;
// false, out unchanged, when base is not a leading component of path.
bool SplitPathComponents(const CStringW& base, const CStringW& path, std::vector<CStringW>& out);
// False when the path has a "." or ".." segment ("/" counts as "\").
bool HasNoDotSegments(const CStringW& path);

// Adds the bytes and the time of an upload to the user's transfer statistics
// under "VOLATILE_DATA\KX\SyncState\<SID>", telling watchers of each value.
class CTransferCounters {
public:
    CTransferCounters(const CStringW& userSid, const CStringW& identity, const CStringW& vaultId);
    CTransferCounters(const CTransferCounters& other) = default;

    const CStringW& GetUserSid() const { return m_userSid; }
    void SetUserSid(const CStringW& sid) { m_userSid = sid; }
    const CStringW& GetIdentity() const { return m_identity; }
    void SetIdentity(const CStringW& identity) { m_identity = identity; }
    const CStringW& GetVaultId() const { return m_vaultId; }
    void SetVaultId(const CStringW& vaultId) { m_vaultId = vaultId; }

    // False only for an empty SID; settings failures are traced. Additions
    // made at once by threads of any process never overwrite each other.
    bool Add(ULONGLONG bytesSent, DWORD elapsedMs) const;

private:
    CStringW m_userSid;
    CStringW m_identity;
    CStringW m_vaultId;
};

#pragma GCC visibility pop
