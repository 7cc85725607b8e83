// Merging a change into a record's command queue.
#include <algorithm>

#include "platform/trace/Trace.h"
#include "service/fileops/CommandCombinationTable.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/PendingTransfers.h"
#include "service/fileops/UniquePath.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FileFolderOperation");

using Lock = std::lock_guard<std::recursive_mutex>;

bool IsDownloadType(int32_t type) {
    return type == CMD_DOWNLOAD_NEW_FILE || type == CMD_DOWNLOAD_CHANGED_FILE;
}

bool IsUploadType(int32_t type) {
    return type == CMD_UPLOAD_CHANGED_FILE || type == CMD_UPLOAD_NEW_FILE;
}

}  // namespace

bool IsMoveOrRenameType(int32_t type) {
    switch (type) {
        case CMD_LOCAL_FILE_MOVE:
        case CMD_LOCAL_FOLDER_MOVE:
        case CMD_LOCAL_FILE_RENAME:
        case CMD_SERVER_FILE_MOVE:
        case CMD_SERVER_FOLDER_MOVE:
        case CMD_SERVER_FILE_RENAME:
        case CMD_SERVER_FOLDER_RENAME:
        case CMD_LOCAL_FOLDER_RENAME:
            return true;
        default:
            return false;
    }
}

CFileFolderOperation::~CFileFolderOperation() {
    if (m_transferCounted) {
        CPendingTransfers::Get().Remove(m_countedSid, m_countedBytes);
    }
}

void CFileFolderOperation::SyncTransferCount() {
    Lock lock(m_lock);
    UpdateSimpleTransfer();
    const bool hasTransfer = CountTransferCommands(m_queue) > 0;
    if (hasTransfer == m_transferCounted) {
        return;
    }
    if (hasTransfer) {
        m_countedSid = m_userSid;
        m_countedBytes = IsFolder() ? 0 : TransferSizeBytes();
        CPendingTransfers::Get().Add(m_countedSid, m_countedBytes);
    } else {
        CPendingTransfers::Get().Remove(m_countedSid, m_countedBytes);
    }
    m_transferCounted = hasTransfer;
}

CFileFolderCommand CFileFolderOperation::NewCommand(const CFileFolderInfo& change,
                                                    bool withNewParent) const {
    const int32_t kind = change.GetKind();
    CFileFolderCommand command(kind);
    const bool fromUpdated = kind == CMD_LOCAL_FILE_MOVE || kind == CMD_LOCAL_FILE_RENAME;
    command.SetRevision(fromUpdated ? change.GetUpdatedServiceItem().revision()
                                    : change.GetServiceItem().revision());
    command.SetNewLocalParentId(withNewParent ? change.GetNewLocalParentId() : 0);
    return command;
}

void CFileFolderOperation::AddCommand(const CFileFolderInfo& change,
                                      IFileFolderOperationsManager* manager, IVorNodeBank* cache) {
    Lock lock(m_lock);
    m_scratchQueue.clear();
    if (m_queue.empty()) {
        m_queue.push_back(NewCommand(change, true));
        SyncTransferCount();
        return;
    }
    CFileFolderCommand started;
    const bool hasStarted = PeekCommandIfAny(started);
    const CCommandCombinationTable& table = GetCommandCombinationTable();
    const int32_t kind = change.GetKind();
    size_t index = 0;
    for (const CFileFolderCommand& queued : m_queue) {
        const bool last = ++index == m_queue.size();
        const int32_t action = table.GetAction({queued.GetType(), kind});
        TraceVerbose(kTrace, u"merge %s: queued %d, change %d, action %d", m_path, queued.GetType(),
                     kind, action);
        ApplyCombination(action, queued, change, m_scratchQueue, last, manager, cache);
    }
    if (hasStarted) {
        const auto same = std::find(m_scratchQueue.begin(), m_scratchQueue.end(), started);
        if (same != m_scratchQueue.end()) {
            m_scratchQueue.erase(same);
        }
        m_scratchQueue.push_front(started);
    }
    m_queue.swap(m_scratchQueue);
    SyncTransferCount();
}

void CFileFolderOperation::ApplyCombination(int32_t action, const CFileFolderCommand& queued,
                                            const CFileFolderInfo& change,
                                            std::list<CFileFolderCommand>& target, bool last,
                                            IFileFolderOperationsManager* manager,
                                            IVorNodeBank* cache) {
    switch (action) {
        case COMBINE_KEEP:
            target.push_back(queued);
            // A running download has already fetched its content, a running
            // upload may have read it: a local edit that comes now is newer
            // and must still go up after it.
            if (queued.IsStarted() && last &&
                (IsDownloadType(queued.GetType()) || IsUploadType(queued.GetType())) &&
                IsUploadType(change.GetKind())) {
                target.push_back(NewCommand(change, false));
            }
            // The server moved or renamed the item while its download was
            // queued: it comes down at the new place, or once down (the
            // download running already), it moves there.
            if (last && IsDownloadType(queued.GetType()) && IsDownloadType(change.GetKind()) &&
                !change.GetPath().empty() &&
                WithoutUniqueSuffix(change.GetPath()) != WithoutUniqueSuffix(m_path)) {
                SetUpdatedServiceItem(change.GetServiceItem());
                if (queued.IsStarted()) {
                    CFileFolderCommand move(CMD_LOCAL_FILE_MOVE);
                    move.SetRevision(change.GetServiceItem().revision());
                    target.push_back(move);
                } else {
                    ApplyNewPathAndName(GetUpdatedPath(), GetUpdatedName(), manager, cache);
                }
            }
            // Listed again at a newer revision while its download runs, the
            // file may have been fetched before that revision was saved: the
            // change follows as one of its content, dropped if the download
            // reached it.
            if (last && queued.IsStarted() && queued.GetType() == CMD_DOWNLOAD_NEW_FILE &&
                change.GetKind() == CMD_DOWNLOAD_NEW_FILE &&
                change.GetServiceItem().revision() > queued.GetRevision()) {
                CFileFolderCommand fetch(CMD_DOWNLOAD_CHANGED_FILE);
                fetch.SetRevision(change.GetServiceItem().revision());
                target.push_back(fetch);
            }
            return;
        case COMBINE_REPLACE:
            target.push_back(NewCommand(change, false));
            if (IsMoveOrRenameType(change.GetKind())) {
                // The wide copies follow the message, so that readers of either agree.
                SetUpdatedServiceItem(change.GetUpdatedServiceItem());
            }
            return;
        case COMBINE_MOVE_TARGET: {
            // A change that names no target moves nothing: taken as one, it
            // emptied the record's path, and the next command acted on its
            // folder instead.
            if (!change.GetUpdatedServiceItem().path().empty()) {
                SetUpdatedServiceItem(change.GetUpdatedServiceItem());
                ApplyNewPathAndName(GetUpdatedPath(), GetUpdatedName(), manager, cache);
            }
            if (queued.IsStarted()) {
                target.push_back(NewCommand(change, false));
                return;
            }
            target.push_back(queued);
            // A download only brings the server's content to the new place:
            // the move or rename made here must still reach the server.
            if (last && IsDownloadType(queued.GetType())) {
                target.push_back(NewCommand(change, false));
            }
            return;
        }
        case COMBINE_SET_UPDATED_PATH:
            m_updatedItem.set_path(change.GetUpdatedServiceItem().path());
            target.push_back(queued);
            if (queued.IsStarted()) {
                target.push_back(NewCommand(change, false));
            }
            return;
        case COMBINE_APPEND:
            target.push_back(queued);
            if (!last) {
                return;
            }
            // Listed at a newer revision in another place than the one a
            // waiting move takes the file to, the server moved it again
            // since: the move goes straight there, and the content of that
            // revision follows, dropped if the file has it. Appended as it
            // came, the download found the file at the move's place and it
            // stayed there. An older revision (a pass over an older listing)
            // names a place the file has left.
            if (!queued.IsStarted() &&
                (queued.GetType() == CMD_LOCAL_FILE_MOVE ||
                 queued.GetType() == CMD_LOCAL_FILE_RENAME) &&
                IsDownloadType(change.GetKind()) && !change.GetPath().empty() &&
                change.GetServiceItem().revision() > queued.GetRevision() &&
                WithoutUniqueSuffix(change.GetPath()) != WithoutUniqueSuffix(GetUpdatedPath())) {
                SetUpdatedServiceItem(change.GetServiceItem());
                CFileFolderCommand fetch(CMD_DOWNLOAD_CHANGED_FILE);
                fetch.SetRevision(change.GetServiceItem().revision());
                target.push_back(fetch);
                return;
            }
            target.push_back(NewCommand(change, false));
            return;
        default:
            return;  // the queued command is dropped
    }
}

void CFileFolderOperation::ApplyNewPathAndName(const std::u16string& newPath,
                                               const std::u16string& newName,
                                               IFileFolderOperationsManager* manager,
                                               IVorNodeBank* cache) {
    Lock lock(m_lock);
    if (newPath.empty()) {
        TraceError(kTrace, u"%s: no place to move the record to; it stays", m_path);
        return;
    }
    if (manager) {
        const HRESULT moved = manager->MovePendingPath(m_path, newPath, IsFolder(), m_syncFolder);
        if (FAILED(moved)) {
            TraceError(kTrace, u"pending folders not moved from %s to %s", m_path, newPath);
        }
    }
    SetPath(newPath);
    if (!newName.empty()) {
        SetName(newName);
    }
    if (!cache) {
        return;
    }
    const HRESULT hr = IsFolder() ? cache->UpdateLocalFolder(this, false, false)
                                  : cache->UpdateLocalFile(this, false, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"local row of %s not rewritten: 0x%08X", newPath, uint32_t(hr));
    }
}
