// The operations manager's interfaces: the main one through which every
// change becomes work, and the listener told when a folder becomes busy or
// idle.
#pragma once

#include <cstdint>
#include <string>

#include "vxlib/Include/VorBase.h"

class CFileFolderInfo;
class CFileFolderOperation;

// The manager object and its main interface share one id.
inline constexpr CLSID CLSID_FileFolderOperationsManager =
    MakeGuid("{094BB116-8263-4227-BBC3-072AB2A16B30}");
inline constexpr IID IID_IFileFolderOperationsManager = CLSID_FileFolderOperationsManager;
inline constexpr IID IID_IOperationsListener = MakeGuid("{B20944BA-49F6-4FF3-9671-6B21B7703F94}");

// The manager's result codes.
inline constexpr int32_t FFOM_ACCEPTED = 300;
inline constexpr int32_t FFOM_REJECTED = 301;
inline constexpr int32_t FFOM_FOUND = 304;
inline constexpr int32_t FFOM_NOT_FOUND = 305;
inline constexpr int32_t FFOM_ALREADY_PENDING = 306;
inline constexpr int32_t FFOM_POSTED_AGAIN = 308;
inline constexpr int32_t FFOM_VAULT_INACTIVE = 310;
inline constexpr int32_t FFOM_NOT_QUEUED = 203;
inline constexpr int32_t FFOM_NO_CACHE = 2000;

// Row state 0 reports a folder that became busy (with its server id); an idle
// one is reported with its local id and its row's state.
struct IOperationsListener : IVorBase {
    virtual HRESULT OnOperationStateChanged(uint64_t itemId, uint64_t parentId,
                                            const std::u16string& path, int32_t state) = 0;
};

struct IFileFolderOperationsManager : IVorBase {
    virtual int32_t AddOperation(const CFileFolderInfo& change) = 0;
    virtual int32_t OnCommandComplete(CFileFolderOperation* record, uint8_t unfinished,
                                      HANDLE cancelEvent) = 0;
    virtual int32_t FindOperation(const std::u16string& path, CFileFolderOperation** out) = 0;
    // A running folder creation sent for path, and the pending record whose
    // creation, running, was sent for it: the server lists the folder there
    // before the answer reaches the record, which may have moved with the
    // folder meanwhile.
    virtual void NoteCreationSent(CFileFolderOperation* record, const std::u16string& path) = 0;
    virtual int32_t FindCreationSentTo(const std::u16string& path, CFileFolderOperation** out) = 0;
    virtual bool IsPathPending(const WCHAR* path) = 0;
    virtual void SetListener(IOperationsListener* listener) = 0;
    virtual void AbortAll() = 0;
    virtual void ReactivateAllVaults() = 0;
    virtual void AbortVault(const std::u16string& userSid, const std::u16string& vaultId) = 0;
    virtual bool EnableVault(const std::u16string& userSid, const std::u16string& vaultId) = 0;
    virtual HRESULT EnsureVaultContext(const std::u16string& userSid,
                                       const std::u16string& vaultId) = 0;
    virtual HRESULT RemoveVaultContext(const std::u16string& userSid,
                                       const std::u16string& vaultId) = 0;
    virtual void AttachSelectiveSyncSink() = 0;
    virtual HRESULT MovePendingPath(const std::u16string& oldPath, const std::u16string& newPath,
                                    bool folder, const std::u16string& syncFolder) = 0;
    virtual void ClearVaultState(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& vaultId) = 0;
    virtual uint32_t GetBatchCount(const std::u16string& userSid, uint32_t batchKey) = 0;
    virtual HRESULT RemoveFromErrorList(const std::u16string& userSid,
                                        const std::u16string& vaultId,
                                        const std::u16string& path) = 0;
    virtual size_t GetPendingCount() = 0;
    virtual size_t GetErrorCount() = 0;
    virtual HRESULT MovePendingOperation(const std::u16string& oldPath,
                                         const std::u16string& newPath) = 0;
    // The pending records at or below oldFolder, and their targets there,
    // take newFolder's place.
    virtual void RetargetPendingPaths(const std::u16string& oldFolder,
                                      const std::u16string& newFolder) = 0;
    virtual HRESULT ReleasePendingPath(const std::u16string& path,
                                       const std::u16string& syncFolder) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};
