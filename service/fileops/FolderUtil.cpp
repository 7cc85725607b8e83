#include "service/fileops/FolderUtil.h"

#include "include/CatchConvention.h"
#include "include/PathUtils.h"
#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/trace/Trace.h"
#include "service/fileops/FileFolderOperation.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FolderUtil");
const WCHAR* const kSource = u"FolderUtil";

// The shared folder's customisation: lines joined by CR LF, none after the last.
constexpr std::u16string_view kDesktopIniText =
    u"[.ShellClassInfo]\r\n"
    u"IconFile=%SystemRoot%\\system32\\SHELL32.dll\r\n"
    u"IconIndex=158";

// UTF-16LE bytes without a byte-order mark or a terminating zero.
std::string LittleEndianBytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

// Replaces any desktop.ini there. A write that fails part way leaves no
// half-written file behind. The hidden and system attributes it would carry on
// Windows have no host form (the file filter keeps it out of sync instead).
HRESULT WriteDesktopIni(const CStringW& iniPath) {
    const HANDLE file = CreateFileW(iniPath.GetString(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        TraceError(kTrace, u"Cannot create %s: %lu", iniPath.GetString(), error);
        return HRESULT_FROM_WIN32(error);
    }
    const std::string bytes = LittleEndianBytes(kDesktopIniText);
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) != FALSE;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    if (ok) {
        return S_OK;
    }
    TraceError(kTrace, u"Cannot write %s: %lu", iniPath.GetString(), error);
    DeleteFileW(iniPath.GetString());
    return HRESULT_FROM_WIN32(error);
}

HRESULT DeleteDesktopIni(const CStringW& iniPath) {
    if (DeleteFileW(iniPath.GetString())) {
        return S_OK;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return S_OK;
    }
    TraceError(kTrace, u"Cannot delete %s: %lu", iniPath.GetString(), error);
    return HRESULT_FROM_WIN32(error);
}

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

HRESULT CFolderUtil::ApplyFolderSettings(const std::u16string& folder, bool shared) {
    return CallRecordingFailures(kTrace, kSource, __LINE__, E_OUTOFMEMORY, [&] {
        CStringW iniPath;
        if (!CombinePath(CStringW(folder.c_str()), CStringW(u"desktop.ini"), iniPath)) {
            return E_OUTOFMEMORY;
        }
        // The steps go on after a failed write or delete, so that the folder's
        // state is still announced; the failure is the answer.
        const HRESULT iniResult = shared ? WriteDesktopIni(iniPath) : DeleteDesktopIni(iniPath);
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            TraceError(kTrace, u"Cannot read the attributes of %s: %lu", folder.c_str(),
                       GetLastError());
            return E_FAIL;
        }
        // The folder's read-only attribute only tells a Windows shell to read the
        // desktop.ini; here it would be the folder's write permission, and a
        // shared folder must stay writable, so the folder's mode is left alone.
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH | SHCNF_FLUSHNOWAIT,
                       folder.c_str(), nullptr);
        return iniResult;
    });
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
