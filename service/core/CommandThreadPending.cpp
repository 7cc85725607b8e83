// Handlers and steps still to be written: each takes its command off and
// fails, so that a queue never stalls on one of them.
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"

using namespace commandthread;

namespace {

// The record must not be null, as it is used without a check. A handler that has popped its
// command already must not come through here, since a second pop would take off the command behind
// it.
int32_t NotYet(CFileFolderOperation* operation, const char16_t* name) {
    TraceError(kTrace, u"%s is not available yet", name);
    operation->PopCommand();
    return CMDRES_FAILED;
}

}  // namespace

// The command argument stays unnamed because NotYet works on the record in m_operation, whose
// queue holds the command; the same goes for the other handlers here that call it.
int32_t CCommandThread::ApplyLocalMove(const CFileFolderCommand&) {
    return NotYet(m_operation, u"ApplyLocalMove");
}
int32_t CCommandThread::DeleteLocalItem(const CFileFolderCommand&) {
    return NotYet(m_operation, u"DeleteLocalItem");
}
int32_t CCommandThread::CreateLocalFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"CreateLocalFolder");
}
int32_t CCommandThread::ApplyLocalFolderMove(const CFileFolderCommand&) {
    return NotYet(m_operation, u"ApplyLocalFolderMove");
}
int32_t CCommandThread::CreateServerFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"CreateServerFolder");
}
int32_t CCommandThread::MoveServerFile(const CFileFolderCommand&) {
    return NotYet(m_operation, u"MoveServerFile");
}
int32_t CCommandThread::DeleteServerFile(const CFileFolderCommand&) {
    return NotYet(m_operation, u"DeleteServerFile");
}
int32_t CCommandThread::MoveServerFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"MoveServerFolder");
}
int32_t CCommandThread::RenameServerFile(const CFileFolderCommand&) {
    return NotYet(m_operation, u"RenameServerFile");
}
int32_t CCommandThread::RenameServerFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"RenameServerFolder");
}
int32_t CCommandThread::DeleteServerFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"DeleteServerFolder");
}
// Takes nothing off the queue: the delete steps call this from inside RunHandler, which pops the
// command itself once they return, and a pop here would cost the record a second command.
int32_t CCommandThread::LeaveShare() {
    return CMDRES_SHARE_FAILED;
}
// False keeps the delete steps out of their LeaveShare branch, which needs both a shared row and
// an item at the sync root.
bool CCommandThread::IsAtSyncRoot() {
    return false;
}
int32_t CCommandThread::IncludeFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"IncludeFolder");
}
int32_t CCommandThread::ExcludeFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"ExcludeFolder");
}
int32_t CCommandThread::ScanFolder(const CFileFolderCommand&) {
    return NotYet(m_operation, u"ScanFolder");
}
int32_t CCommandThread::ReincludeFolder(const ServiceItem&) {
    return CMDRES_INCLUDE_FAILED;
}
// Leaves the string as it came and pops nothing: CreateServerFolder calls this after RunHandler
// has popped, the move and rename steps before it does.
int32_t CCommandThread::ResolveNameConflict(int32_t, std::u16string&) {
    return CMDRES_CONFLICT_NOT_FOUND;
}
int32_t CCommandThread::RenameToUniqueAndRequeue(int32_t, std::u16string&) {
    return CMDRES_CONFLICT_RENAME_FAILED;
}
bool CCommandThread::FindServerItemAt(uint64_t, ServiceItem&, const std::u16string&) {
    return false;
}
bool CCommandThread::FindItemByLocalPath(const std::vector<ServiceItem>&, const std::u16string&,
                                         ServiceItem&) {
    return false;
}
int32_t CCommandThread::RequeueDownload(const ServiceItem&, int32_t) {
    return CMDRES_FAILED;
}
int32_t CCommandThread::ReuploadFolderTree(const ServiceItem&, uint64_t) {
    return CMDRES_FAILED;
}
int32_t CCommandThread::ReuploadFolderTreeOfItem() {
    return CMDRES_FAILED;
}
// CreateServerFolder returns this value in place of its own result, with its command off the queue
// by then, so there is nothing to pop here.
int32_t CCommandThread::RestoreDeletedAncestor(CFileFolderOperation*) {
    return CMDRES_FAILED;
}
int32_t CCommandThread::RestoreAfterForbiddenMove() {
    return CMDRES_FAILED;
}
