/*
 * Edits and compares backslash-separated paths as plain text, without asking the file system, and
 * adds up transfer counters in the settings. The bool path functions run their bodies inside
 * Guarded, and the copying ones fill out first and then call their in-place counterpart on it.
 * IsSameOrSubPath and SplitPathComponents share IsComponentPrefix, which expects lowered text.
 * CTransferCounters::Add prefers the settings daemon and falls back to a read-add-write under
 * g_countersLock when no daemon can be reached.
 */
#include "include/PathUtils.h"

#include <mutex>

#include "include/CatchConvention.h"
#include "include/SettingsAccess.h"
#include "platform/registry/Registry.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/CaseMap.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("PathUtils");
const WCHAR kSourceFile[] = u"..\\include\\PathUtils";

std::mutex g_countersLock;

// The line comes from the caller, so that a recorded failure points at the path function and not
// at this helper.
template <class F>
bool Guarded(LONG line, F&& body) {
    return CallRecordingFailures(kTrace, kSourceFile, line, false, std::forward<F>(body));
}

// The daemon adds each value in one step, so that additions of other
// processes are never lost either; each addition tells the value's watchers.
void AddInDaemon(vxsettings::CSettingsClient& daemon, const CStringW& keyPath, ULONGLONG bytesSent,
                 DWORD elapsedMs) {
    vxstore::KeyId key = 0;
    DWORD error = daemon.CreateKey(vxsettings::Hive::Settings, vxstore::kRootKey,
                                   keyPath.GetString(), false, KEY_ALL_ACCESS, &key, nullptr);
    // Without the key there is nothing to add to. Below, by contrast, a failed byte count does not
    // keep the time from being added.
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"CTransferCounters::Add: key %s: %lu", keyPath.GetString(), error);
        return;
    }
    error = daemon.AddValue(vxsettings::Hive::Settings, key, u"BytesTransferred", REG_QWORD,
                            bytesSent, true, nullptr);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"CTransferCounters::Add: BytesTransferred of %s: %lu",
                   keyPath.GetString(), error);
    }
    error = daemon.AddValue(vxsettings::Hive::Settings, key, u"TransferTimeInMS", REG_DWORD,
                            elapsedMs, true, nullptr);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"CTransferCounters::Add: TransferTimeInMS of %s: %lu",
                   keyPath.GetString(), error);
    }
}

// Without the daemon (a settings manager of another kind), the read-add-write
// runs under one lock, so that the threads of this module lose no addition.
void AddLocked(const CStringW& keyPath, ULONGLONG bytesSent, DWORD elapsedMs) {
    std::lock_guard<std::mutex> hold(g_countersLock);
    CSettingsAccess access;
    ULONGLONG bytes = 0;
    // A value that cannot be read counts as 0, so the first addition writes bytesSent itself.
    if (FAILED(access.GetQword(keyPath, u"BytesTransferred", bytes))) {
        bytes = 0;
    }
    HRESULT hr = access.SetQword(keyPath, u"BytesTransferred", bytes + bytesSent, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"CTransferCounters::Add: BytesTransferred of %s: 0x%08X",
                   keyPath.GetString(), DWORD(hr));
    }
    DWORD timeMs = 0;
    if (FAILED(access.GetDword(keyPath, u"TransferTimeInMS", timeMs))) {
        timeMs = 0;
    }
    // The sum is a DWORD and starts again from 0 past 4294967295 ms, about 49.7 days; the byte
    // count has 64 bits.
    hr = access.SetDword(keyPath, u"TransferTimeInMS", timeMs + elapsedMs, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"CTransferCounters::Add: TransferTimeInMS of %s: 0x%08X",
                   keyPath.GetString(), DWORD(hr));
    }
}

bool IsDriveRoot(const std::u16string& text) {
    // Only the shape is tested, not that the first character is a letter.
    return text.size() == 3 && text[1] == u':' && text[2] == u'\\';
}

bool IsRoot(const std::u16string& text) {
    return text == u"\\" || IsDriveRoot(text);
}

// Without its trailing backslashes, a root keeping one.
std::u16string WithoutTrailingBackslashes(std::u16string text) {
    // IsRoot is asked again after each cut, so "C:\a\\" ends as "C:\a", but "C:\\" stops at "C:\".
    // Text that was not empty therefore never becomes empty.
    while (!text.empty() && text.back() == u'\\' && !IsRoot(text)) {
        text.pop_back();
    }
    return text;
}

// Whether lowered path equals lowered folder or continues it after a backslash.
bool IsComponentPrefix(const std::u16string& folder, const std::u16string& path) {
    // folder must not be empty, since base.back() is read below; both callers refuse an empty one
    // first.
    const std::u16string base = WithoutTrailingBackslashes(folder);
    if (path.compare(0, base.size(), base) != 0) {
        return false;
    }
    // Keeps "c:\ab" out of "c:\a": the character after the 4 of the base is "b", not a backslash.
    // A root base such as "c:\" already ends in the backslash, so whatever follows it is a new
    // component. The size test comes first so that the index is in range.
    return path.size() == base.size() || base.back() == u'\\' || path[base.size()] == u'\\';
}

}  // namespace

// Cuts at the last backslash: "C:\a\b" becomes "C:\a", and "C:\a\" also becomes "C:\a", losing
// only its backslash. False means that nothing could be removed, and path is then unchanged
// because it is assigned only at the end.
bool PathRemoveFileSpecInPlace(CStringW& path) {
    return Guarded(__LINE__, [&] {
        std::u16string text = path.Str();
        const size_t slash = text.rfind(u'\\');
        if (slash == std::u16string::npos) {
            // "C:name" keeps its drive; a plain name goes.
            const size_t keep = text.size() >= 2 && text[1] == u':' ? 2 : 0;
            // Nothing follows the drive in "C:", and empty text has nothing to lose.
            if (text.size() <= keep) {
                return false;
            }
            text.resize(keep);
        } else if (slash == 0 || (slash == 1 && text[0] == u'\\')) {
            // "\name" keeps the root; "\\server" is left alone.
            if (slash == 1 || text.size() == 1) {
                return false;
            }
            text.resize(1);
        } else if (slash == 2 && text[1] == u':') {
            if (text.size() == 3) {
                return false;
            }
            // Keeps the backslash, so "C:\a" gives "C:\"; a bare "C:" would mean the current
            // folder of that drive.
            text.resize(3);
        } else {
            text.resize(slash);
        }
        path = text;
        return true;
    });
}

bool PathAddBackslashInPlace(CStringW& path) {
    return Guarded(__LINE__, [&] {
        const int length = path.GetLength();
        // Empty text stays empty, since a backslash alone would turn it into the root. With
        // MAX_PATH at 260, a path of 258 characters still gets its backslash, while one of 259 is
        // left as it is and the result is true all the same.
        if (length > 0 && path[length - 1] != u'\\' && DWORD(length) + 1 < MAX_PATH) {
            path += u'\\';
        }
        return true;
    });
}

bool PathRemoveBackslashInPlace(CStringW& path) {
    return Guarded(__LINE__, [&] {
        const std::u16string& text = path.Str();
        // Takes off one backslash at most, unlike WithoutTrailingBackslashes: "C:\a\\" becomes
        // "C:\a\".
        if (!text.empty() && text.back() == u'\\' && !IsRoot(text)) {
            path = std::u16string(text, 0, text.size() - 1);
        }
        return true;
    });
}

bool GetFileNamePart(const CStringW& path, CStringW& out) {
    return Guarded(__LINE__, [&] {
        // Without a backslash ReverseFind gives -1, so Mid starts at 0 and takes the whole text. A
        // path ending in a backslash has no name part and gives false.
        const int slash = path.ReverseFind(u'\\');
        out = path.Mid(slash + 1);
        return !out.IsEmpty();
    });
}

std::u16string FileNamePart(std::u16string_view path) {
    // npos + 1 wraps to 0, so a path without a backslash is returned whole.
    return std::u16string(path.substr(path.find_last_of(u'\\') + 1));
}

bool GetParentFolder(const CStringW& path, CStringW& out) {
    return Guarded(__LINE__, [&] {
        // When there is no parent the result is false, but out still holds the copy of path.
        out = path;
        return PathRemoveFileSpecInPlace(out);
    });
}

bool CopyWithBackslash(const CStringW& path, CStringW& out) {
    return Guarded(__LINE__, [&] {
        out = path;
        return PathAddBackslashInPlace(out);
    });
}

bool CopyWithoutBackslash(const CStringW& path, CStringW& out) {
    return Guarded(__LINE__, [&] {
        out = path;
        return PathRemoveBackslashInPlace(out);
    });
}

bool PathAppendInPlace(CStringW& path, const CStringW& part) {
    return Guarded(__LINE__, [&] {
        std::u16string more = part.Str();
        for (WCHAR& ch : more) {
            if (ch == u'/') {
                ch = u'\\';
            }
        }
        // Leading separators go, so the part always lands below path: "C:\a" and "/b/c" give
        // "C:\a\b\c". A part made only of separators becomes empty and adds nothing, not even a
        // backslash.
        const size_t first = more.find_first_not_of(u'\\');
        more.erase(0, first == std::u16string::npos ? more.size() : first);
        std::u16string joined = path.Str();
        if (!more.empty()) {
            if (!joined.empty() && joined.back() != u'\\') {
                joined += u'\\';
            }
            joined += more;
        }
        // The longest result is 259 characters, which leaves room for the terminator within
        // MAX_PATH. A longer one is refused with path unchanged.
        if (joined.size() >= MAX_PATH) {
            return false;
        }
        path = joined;
        return true;
    });
}

bool CombinePath(const CStringW& base, const CStringW& part, CStringW& out) {
    return Guarded(__LINE__, [&] {
        // out must not be the object passed as part, which this assignment would overwrite before
        // it is appended.
        out = base;
        return PathAppendInPlace(out, part);
    });
}

// Compares text alone, ignoring case: "/" and ".." are not resolved, so both arguments should come
// in normalized form.
bool IsSameOrSubPath(const CStringW& path, const CStringW& folder) {
    return Guarded(__LINE__, [&] {
        const std::u16string lowerPath = ToLower(path.Str());
        const std::u16string lowerFolder = ToLower(folder.Str());
        if (lowerPath.empty() || lowerFolder.empty()) {
            TraceWarning(kTrace, u"IsSameOrSubPath: empty path '%s' or folder '%s'",
                         path.GetString(), folder.GetString());
            return false;
        }
        // The path loses its trailing backslashes as well, so that "C:\a\" still matches the
        // folder "C:\a\\".
        return IsComponentPrefix(lowerFolder, WithoutTrailingBackslashes(lowerPath));
    });
}

bool SplitPathComponents(const CStringW& base, const CStringW& path, std::vector<CStringW>& out) {
    return Guarded(__LINE__, [&] {
        const std::u16string lowerBase = WithoutTrailingBackslashes(ToLower(base.Str()));
        const std::u16string lowerPath = ToLower(path.Str());
        if (lowerBase.empty() || !IsComponentPrefix(lowerBase, lowerPath)) {
            return false;
        }
        const std::u16string& text = path.Str();
        std::vector<CStringW> pieces;
        // A length measured on the lowered base is used as a position in the original text, which
        // keeps the case of the pieces but needs ToLower to preserve the length.
        size_t start = lowerBase.size();
        while (start < text.size()) {
            size_t end = text.find(u'\\', start);
            if (end == std::u16string::npos) {
                end = text.size();
            }
            // Skips the empty piece between the base and its backslash, and those of doubled
            // backslashes: base "C:\a" and path "C:\a\b\\c" give "b" and "c".
            if (end > start) {
                pieces.emplace_back(std::u16string(text, start, end - start));
            }
            start = end + 1;
        }
        // Appended to what out already holds. A path equal to the base adds nothing and still
        // gives true.
        out.insert(out.end(), pieces.begin(), pieces.end());
        return true;
    });
}

bool HasNoDotSegments(const CStringW& path) {
    return Guarded(__LINE__, [&] {
        // Backslashes are added at both ends whatever the length, so that a
        // path ending in "\.." is refused, and so is a relative one starting
        // with "..\" (it would climb out of the folder it is joined to).
        std::u16string text = u"\\" + path.Str();
        for (WCHAR& ch : text) {
            if (ch == u'/') {
                ch = u'\\';
            }
        }
        if (text.empty() || text.back() != u'\\') {
            text += u'\\';
        }
        // Only whole segments match, so names such as "a..b" or "..." pass. An empty path has
        // become a single backslash and passes too.
        return text.find(u"\\.\\") == std::u16string::npos &&
               text.find(u"\\..\\") == std::u16string::npos;
    });
}

CTransferCounters::CTransferCounters(const CStringW& userSid, const CStringW& identity,
                                     const CStringW& vaultId)
    : m_userSid(userSid), m_identity(identity), m_vaultId(vaultId) {}

// True means that the addition was attempted: errors on the key or the values are traced and do
// not change the result.
bool CTransferCounters::Add(ULONGLONG bytesSent, DWORD elapsedMs) const {
    if (m_userSid.IsEmpty()) {
        TraceError(kTrace, u"CTransferCounters::Add: no user SID");
        return false;
    }
    return Guarded(__LINE__, [&] {
        CStringW keyPath;
        // The totals are kept per user: the SID names the key that both ways of adding write to.
        keyPath.Format(u"VOLATILE_DATA\\KX\\SyncState\\%s", m_userSid.GetString());
        std::shared_ptr<vxsettings::CSettingsClient> daemon = vxsettings::DefaultSettingsClient();
        if (daemon && daemon->Connect() == ERROR_SUCCESS) {
            AddInDaemon(*daemon, keyPath, bytesSent, elapsedMs);
        } else {
            AddLocked(keyPath, bytesSent, elapsedMs);
        }
        return true;
    });
}
