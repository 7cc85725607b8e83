#include "service/fileops/FolderUtil.h"

#include "include/CatchConvention.h"
#include "include/PathUtils.h"
#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/trace/Trace.h"
#include "service/core/CommandThreadPool.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FullSync.h"
#include "vxlib/Source/vxSynchronize.h"
#include "vxlib/Source/vxVorPtr.h"
#include "vxlib/Source/vxVorValueCollection.h"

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

// A host call's failure; running out of memory is the same answer however it shows.
HRESULT ResultOf(DWORD error) {
    return error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(error);
}

// The service writes into its users' folders: what it creates there belongs to
// the folder's owner, so that the user can change or remove it. A failure
// only costs the user that.
void GiveToFolderOwner(const std::u16string& folder, const CStringW& file) {
    FileStat64 folderStatus, fileStatus;
    if (StatFileW(folder, folderStatus) != ERROR_SUCCESS ||
        StatFileW(file.GetString(), fileStatus) != ERROR_SUCCESS ||
        (fileStatus.uid == folderStatus.uid && fileStatus.gid == folderStatus.gid)) {
        return;
    }
    const DWORD error = SetFileUnixOwner(file.GetString(), folderStatus.uid, folderStatus.gid);
    if (error != ERROR_SUCCESS) {
        TraceWarning(kTrace, u"%s not given to the owner of its folder: %lu", file.GetString(),
                     error);
    }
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
    return ResultOf(error);
}

// Replaces any desktop.ini there. The old one goes first and the new one is
// created afresh, so a desktop.ini that is a link never leads the service's
// write to the file it names. A write that fails part way leaves no
// half-written file behind. The hidden and system attributes it would carry on
// Windows have no host form (the file filter keeps it out of sync instead).
HRESULT WriteDesktopIni(const std::u16string& folder, const CStringW& iniPath) {
    if (const HRESULT deleted = DeleteDesktopIni(iniPath); FAILED(deleted)) {
        return deleted;
    }
    const std::string bytes = LittleEndianBytes(kDesktopIniText);
    // Closed on every way out, or the open handle would block the next delete.
    vxLib::CHandle file(CreateFileW(iniPath.GetString(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        const DWORD error = GetLastError();
        TraceError(kTrace, u"Cannot create %s: %lu", iniPath.GetString(), error);
        return ResultOf(error);
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) != FALSE;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    file.Close();
    if (ok) {
        GiveToFolderOwner(folder, iniPath);
        return S_OK;
    }
    TraceError(kTrace, u"Cannot write %s: %lu", iniPath.GetString(), error);
    DeleteFileW(iniPath.GetString());
    return ResultOf(error);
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
        const HRESULT iniResult =
            shared ? WriteDesktopIni(folder, iniPath) : DeleteDesktopIni(iniPath);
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

bool IsNewFileSyncedAlready(IVorNodeBank* cache, uint64_t serverId, uint32_t revision,
                            const std::u16string& vaultId, const std::u16string& userSid,
                            std::u16string& rowPath) {
    RowHolder synced, here;
    if (FAILED(cache->GetFileByServerId(serverId, vaultId, userSid, synced.row, true)) ||
        !synced.row->HasServerPath() || synced.row->GetRevision() == 0 ||
        synced.row->GetRevision() < revision ||
        FAILED(cache->GetFileByServerId(serverId, vaultId, userSid, here.row, false)) ||
        !here.row->HasServerPath() || here.row->GetFsId() == 0) {
        return false;
    }
    rowPath = here.row->GetPath();
    return true;
}

bool IsNewFileHereAlready(IVorNodeBank* cache, uint64_t serverId, uint32_t revision,
                          const std::u16string& vaultId, const std::u16string& userSid,
                          std::u16string& herePath) {
    std::u16string rowPath;
    if (!IsNewFileSyncedAlready(cache, serverId, revision, vaultId, userSid, rowPath) ||
        GetFileAttributesW(rowPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    herePath = rowPath;
    return true;
}

// --- The folder request worker -------------------------------------------

// One request on the worker's queue: it holds a reference to its data object.
class CFolderUtilRequest::CRequestItem : public vxLib::CWorkItem {
public:
    CRequestItem(CFolderUtilRequest* owner, IVorDataObject* data) : m_owner(owner), m_data(data) {
        m_data->AddRef();
    }
    ~CRequestItem() override { m_data->Release(); }
    void Run(HANDLE stopSignal) override { m_owner->RunRequest(m_data, stopSignal); }

private:
    // The worker stops before its object goes, so the owner outlives the item.
    CFolderUtilRequest* m_owner;
    IVorDataObject* m_data;
};

CFolderUtilRequest::ScanRunner CFolderUtilRequest::FullScanWith(
    IFileFolderOperationsManager* manager, IVorNodeBank* cache) {
    return [manager = vxLib::CVorPtr<IFileFolderOperationsManager>(manager),
            cache = vxLib::CVorPtr<IVorNodeBank>(cache)](const VaultKey& vault) {
        CFullSync scan(vault.userSid, vault.accountId, vault.vaultId, manager.Get(), cache.Get());
        return scan.Run();
    };
}

HRESULT CFolderUtilRequest::Create(IVorObjectOwner* owner, ScanRunner runScan,
                                   CFolderUtilRequest** out, BusyProbe poolBusy,
                                   EndAnnouncer announceEnd) {
    if (!out || !runScan) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    return CallRecordingFailures(kTrace, kSource, __LINE__, E_OUTOFMEMORY, [&] {
        CFolderUtilRequest* request = new CFolderUtilRequest();
        request->InternalAddRef();
        request->m_runScan = std::move(runScan);
        request->m_poolBusy = std::move(poolBusy);
        request->m_announceEnd = std::move(announceEnd);
        if (owner) {
            if (const HRESULT hr = request->AttachOwner(owner); FAILED(hr)) {
                request->InternalRelease();
                return hr;
            }
        }
        *out = request;
        return S_OK;
    });
}

CFolderUtilRequest::~CFolderUtilRequest() {
    StopWorker();
}

HRESULT CFolderUtilRequest::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

bool CFolderUtilRequest::StartWorker() {
    std::lock_guard guard(m_lock);
    if (m_worker.IsRunning()) {
        return true;
    }
    if (!m_worker.Start()) {
        TraceError(kTrace, u"The folder request worker did not start");
        return false;
    }
    return true;
}

HRESULT CFolderUtilRequest::QueueRequest(IVorDataObject* data) {
    if (!data) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    auto* item = new (std::nothrow) CRequestItem(this, data);
    if (!item) {
        return E_OUTOFMEMORY;
    }
    if (!m_worker.AddWorkItem(item, nullptr, true)) {
        delete item;
        TraceError(kTrace, u"The folder request worker refused a request");
        return E_FAIL;
    }
    return S_OK;
}

bool CFolderUtilRequest::StopWorker() {
    std::lock_guard guard(m_lock);
    if (!m_worker.IsRunning()) {
        return true;
    }
    if (!m_worker.Stop(INFINITE)) {
        TraceError(kTrace, u"The folder request worker did not stop");
        return false;
    }
    return true;
}

void CFolderUtilRequest::RunRequest(IVorDataObject* data, HANDLE stopSignal) {
    if (vxLib::IsSignalled(stopSignal)) {
        return;
    }
    CallRecordingFailures(kTrace, kSource, __LINE__, false, [&] {
        // A missing key ends the reading; the ids after it stay empty.
        VaultKey vault;
        std::u16string* const ids[] = {&vault.userSid, &vault.accountId, &vault.vaultId};
        for (DWORD key = 0; key < 3; ++key) {
            if (!vxLib::ReadStringW(data, key, *ids[key])) {
                break;
            }
        }
        if (m_runScan(vault)) {
            TraceInfo(kTrace, u"Scan of vault %s done", vault.vaultId.c_str());
        } else {
            TraceError(kTrace, u"Scan of vault %s failed", vault.vaultId.c_str());
        }
        // The end is announced once the command threads have run what the
        // scan queued, or when the worker stops.
        while (WaitForSingleObject(stopSignal, kPollMs) == WAIT_TIMEOUT &&
               (m_poolBusy ? m_poolBusy() : GetCommandThreadPool().IsBusy())) {
        }
        const HRESULT announced = AnnounceEnd(data);
        if (FAILED(announced)) {
            TraceError(kTrace, u"End of the scan of vault %s not announced: 0x%08X",
                       vault.vaultId.c_str(), uint32_t(announced));
        }
        return true;
    });
}

HRESULT CFolderUtilRequest::AnnounceEnd(IVorDataObject* data) {
    if (m_announceEnd) {
        return m_announceEnd(data);
    }
    if (!m_eventsConnected) {
        if (const HRESULT hr = m_events.Connect(); FAILED(hr)) {
            return hr;
        }
        m_eventsConnected = true;
    }
    return m_events.RaiseEvent(kFolderScanDoneEvent, data, kGlobalEventDefaultNumber, false);
}
