// What the node store reaches outside itself: the sync manager (which
// schedules pulls and pushes per account and keeps push registrations) and
// the key provider of the communication plug-in (accounts, sessions, keys).
// The plug-in hands the real objects in; tests hand in recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nodestore/Common/ServicePluginObject.h"
#include "platform/types/HResult.h"

class DSExport;

struct IVorTransport;

namespace Nimbol {


// The export file's reader and writer (the file's cipher is theirs); the
// reader never creates a missing file.
using ExportFileReader = std::function<HRESULT(const std::string& path, DSExport* message)>;
using ExportFileWriter = std::function<HRESULT(const std::string& path, const DSExport& message)>;

// Results the key provider and the transport answer.
inline constexpr HRESULT NB_E_ACCOUNT_UNUSABLE = HRESULT(0x8FA00001u);
inline constexpr HRESULT NB_E_NO_MACHINE_ID = HRESULT(0x8FA00000u);

class ISyncManagerLink {
public:
    virtual ~ISyncManagerLink() = default;
    // Registers an account's database for push notifications: a sink handle
    // and the push id text come back.
    virtual HRESULT RegisterPushSink(uint64_t* pushSink, std::u16string_view user, uint32_t syncId,
                                     std::u16string* pushIdText) = 0;
    virtual HRESULT UnregisterPushSink(uint64_t pushSink, std::u16string_view pushIdText,
                                       uint32_t syncId) = 0;
    // Asks for a sync of the account (the arguments of a request: flag, path
    // or none, immediate, push, group).
    virtual HRESULT RequestSync(std::u16string_view account, uint32_t flag, const char16_t* path,
                                int32_t immediate, int32_t push, int32_t group) = 0;
    // Whether a sync of the account has been asked for before its database
    // was loaded.
    virtual bool HasSyncRequestMark(std::u16string_view account) = 0;
    virtual HRESULT IsPathPending(std::u16string_view account, std::u16string_view path,
                                  bool* pending) = 0;
    virtual HRESULT SetSuspended(bool suspended) = 0;
    // The transport of a signed-in account (the secure-data requests).
    virtual HRESULT GetUserTransport(std::shared_ptr<IVorTransport>* out,
                                     std::u16string_view account) = 0;
};

// A component that answers the secure data of a pulled bag (a challenge):
// 0 when it handled the input and filled the result.
class INodeBankSecureSyncSinkLink {
public:
    virtual ~INodeBankSecureSyncSinkLink() = default;
    virtual HRESULT OnSecureSync(std::u16string_view path, uint32_t key, uint32_t value,
                                 const std::vector<uint8_t>& input,
                                 std::vector<uint8_t>* result) = 0;
};

class IKeyProvider {
public:
    virtual ~IKeyProvider() = default;
    virtual HRESULT GetAccountHandle(std::u16string_view account, uint32_t* handle) = 0;
    // Copies the account's database key into the container.
    virtual HRESULT GetAccountKey(uint32_t handle, CServicePluginObject* key) = 0;
    // Copies the machine's database key into the container; a network
    // failure while offline is answered as such.
    virtual HRESULT GetMachineKey(bool online, CServicePluginObject* key) = 0;
    // 0x80070490 when no user is signed in to the session.
    virtual HRESULT GetSessionUser(uint32_t sessionId, std::u16string* user) = 0;
    virtual HRESULT GetUsers(std::vector<std::u16string>* users) = 0;
    // The account a node-bank id belongs to; 0x80070003 or 0x80070490 when
    // none does (the id is the machine's).
    virtual HRESULT GetAccountForId(uint64_t id, std::u16string* account) = 0;
};

}  // namespace Nimbol
