// The manager's secure data of the service, the force-binding setting, the
// presence tests of the platform and of communication, and the removal of
// machine and user data.
#include <algorithm>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/sync/TasksFeature.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "schema/nodebank/NodebankSchema.h"

namespace Nimbol {

namespace nb = vxschema::nodebank;

namespace {

// The source is registered on the first call and kept for the life of the process. Initialization
// of a function-local static is thread-safe, so concurrent first calls register it once.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankMgrMaintenance");
    return source;
}

constexpr char16_t kServiceIdSecureData[] = u"{5A41F216-2EC6-436c-A0AE-0A10B38FD003}";
// GetSecureData leaves the service's session id at this path and PutSecureData takes it from
// there, so the two must agree on both the path and the value name.
constexpr char16_t kPathChallenge[] = u"/SVS/User/Challenge";
constexpr char16_t kValueSessionId[] = u"SessionId";
constexpr char16_t kValueForceBinding[] = u"EnableForceBinding";
// The per-user hives kept in files: "/SPS/UserLocal" and "/SPS/User".
constexpr uint32_t kUserLocalHive = 2;
constexpr uint32_t kUserHive = 3;

// Keeps the low 16 bits of the status under the failure prefix, so the result is a failure
// whatever the status was. Status 404 is 0x194 and becomes 0x80070194. Callers must therefore sort
// out the good statuses first.
HRESULT StatusToHResult(int32_t status) {
    return HRESULT(0x80070000u | (uint32_t(status) & 0xFFFFu));
}

// Error 5 becomes 0x80070005. Zero gets E_FAIL instead, so that a call that failed without setting
// an error still yields a plain failure.
HRESULT Win32ToHResult(DWORD error) {
    return error == 0 ? E_FAIL : HRESULT(0x80070000u | (error & 0xFFFFu));
}

}  // namespace

// ---- secure data ----

static HRESULT OpenSecureTransport(CNodeBankMgr* mgr, std::shared_ptr<IVorTransport>* transport) {
    // Both the database set and its sync manager may be absent. Either case ends as E_POINTER
    // before a user is looked up.
    ISyncManagerLink* sync = mgr->Database() ? mgr->Database()->GetSyncManager() : nullptr;
    if (!sync) {
        return E_POINTER;
    }
    std::u16string user;
    HRESULT hr = mgr->GetSessionUserId(-1, &user);
    if (FAILED(hr)) {
        return hr;
    }
    hr = sync->GetUserTransport(transport, user);
    if (FAILED(hr)) {
        return hr;
    }
    // A success that brought no transport is turned into a failure here, which lets the callers
    // dereference the pointer after checking only the result.
    return *transport ? S_OK : E_POINTER;
}

HRESULT CNodeBankMgr::DeleteSecureData(uint32_t appId) {
    try {
        std::shared_ptr<IVorTransport> transport;
        HRESULT hr = OpenSecureTransport(this, &transport);
        if (FAILED(hr)) {
            return hr;
        }
        // The delete goes through the service request interface because it names the service by
        // id. The put and the get below use the transport's plain Send, which takes no id in their
        // calls.
        IVorServiceRequest* request = nullptr;
        if (FAILED(transport->QueryInterface(IID_IVorServiceRequest,
                                             reinterpret_cast<void**>(&request))) ||
            !request) {
            return E_NOINTERFACE;
        }
        int32_t status = 0;
        hr = request->SendToService(TransportDelete, u"1",
                                    FormatW(u"/nodebanks/[USERID]/%d", appId), nullptr, &status,
                                    nullptr, kServiceIdSecureData);
        // Released before the result is looked at, so that the failure return below needs no
        // release of its own.
        request->Release();
        if (FAILED(hr)) {
            return hr;
        }
        // Two results have to be good: hr tells whether the request was carried out, status what
        // the service answered. A 404 answer with a successful hr returns 0x80070194.
        return status == 200 || status == 204 ? S_OK : StatusToHResult(status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgr::PutSecureData(uint32_t appId, bool force, const std::string* answer,
                                    const std::string* publicKey, const std::string* privateKey,
                                    const std::string* salt) {
    // The two keys and the salt are required, while the answer may be null. Only null is refused
    // here; empty strings pass.
    if (!publicKey || !privateKey || !salt) {
        return E_INVALIDARG;
    }
    try {
        std::shared_ptr<IVorTransport> transport;
        HRESULT hr = OpenSecureTransport(this, &transport);
        if (FAILED(hr)) {
            return hr;
        }
        nb::SecureDataRequest request;
        request.set_force(force);
        request.set_privatekey(*privateKey);
        request.set_publickey(*publicKey);
        request.set_salt(*salt);
        // An empty answer is treated like a missing one: the field stays unset in the request.
        if (answer && !answer->empty()) {
            request.set_challengedecrypted(*answer);
        }
        // Without force the put must follow a GetSecureData that stored a session; if none is
        // stored, OpenNode or the value read fails and nothing is sent. With force the stored
        // session is neither read nor removed.
        if (!force) {
            // The session of the last read, used once.
            std::shared_ptr<CNode> node;
            hr = OpenNode(kPathChallenge, &node);
            uint64_t session = 0;
            if (SUCCEEDED(hr)) {
                hr = node->GetQwordValue(kValueSessionId, &session);
            }
            // The session is removed before the request goes out, so a failed send uses it up as
            // well and the next unforced put needs a new GetSecureData. If the removal fails, the
            // put stops here, which keeps a session from being sent twice.
            if (SUCCEEDED(hr)) {
                hr = DeleteNode(kPathChallenge);
            }
            if (FAILED(hr)) {
                return hr;
            }
            request.set_session_id(session);
        }
        int32_t status = 0;
        hr = transport->Send(TransportPost, u"1", FormatW(u"/nodebanks/[USERID]/%d/challenge", appId),
                             &request, &status, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        return status == 200 || status == 204 ? S_OK : StatusToHResult(status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgr::GetSecureData(uint32_t appId, std::string* challenge,
                                    std::string* privateKey, std::string* salt,
                                    std::string* publicKey) {
    if (!challenge || !privateKey || !salt || !publicKey) {
        return E_POINTER;
    }
    try {
        std::shared_ptr<IVorTransport> transport;
        HRESULT hr = OpenSecureTransport(this, &transport);
        if (FAILED(hr)) {
            return hr;
        }
        nb::SecureDataResponse reply;
        int32_t status = 0;
        hr = transport->Send(TransportGet, u"1", FormatW(u"/nodebanks/[USERID]/%d/challenge", appId),
                             nullptr, &status, &reply);
        if (FAILED(hr)) {
            return hr;
        }
        // Only 200 will do here, unlike in the put and the delete: a 204 carries no body, and the
        // keys are read from the body.
        if (status != 200) {
            return StatusToHResult(status);
        }
        // The reply was read partially: one without its keys is not secure data.
        if (!reply.has_challengedata() || !reply.has_privatekey() || !reply.has_salt() ||
            !reply.has_publickey()) {
            return NB_E_BAD_REPLY;
        }
        *challenge = reply.challengedata();
        *privateKey = reply.privatekey();
        *salt = reply.salt();
        *publicKey = reply.publickey();
        // The four outputs are already filled at this point. E_FAIL thus tells the caller that the
        // data is there but no session came with it, and CNodeBankMgrObject::GetSecureData relies
        // on that to hand the bytes out anyway.
        if (!reply.has_session_id()) {
            return E_FAIL;
        }
        // GetNode is used rather than OpenNode since the path need not exist yet: PutSecureData
        // deletes it after each use. The value reaches the store only with SaveNode.
        std::shared_ptr<CNode> node;
        hr = GetNode(kPathChallenge, &node);
        if (SUCCEEDED(hr)) {
            hr = node->SetQwordValue(kValueSessionId, reply.session_id());
        }
        if (SUCCEEDED(hr)) {
            hr = SaveNode(node);
        }
        return FAILED(hr) ? hr : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- the force-binding setting ----

namespace {

// The value, written as 1 when it was never set.
HRESULT ReadForceBinding(CNodeBankMgr* mgr, const std::shared_ptr<CNode>& node, bool* value) {
    // The caller must hold m_settingsLock, because this read can also write: two callers that both
    // find the value missing would otherwise interleave their default with another caller's
    // setting.
    uint32_t stored = 0;
    HRESULT hr = node->GetDwordValue(kValueForceBinding, &stored);
    // Only a missing value is replaced by the default. Other read errors fall through to the check
    // below and leave the store as it was. If the default cannot be saved, the read fails too.
    if (hr == NB_E_NOT_FOUND) {
        hr = node->SetDwordValue(kValueForceBinding, 1);
        if (SUCCEEDED(hr)) {
            hr = mgr->SaveNode(node);
        }
        stored = 1;
    }
    if (FAILED(hr)) {
        return hr;
    }
    *value = (stored & 1) != 0;
    // Only the lowest bit of the stored number counts: 1 and 3 read as true, 0 and 2 as false.
    return S_OK;
}

}  // namespace

HRESULT CNodeBankMgr::GetForceBinding(bool* value) {
    if (!value) {
        return E_POINTER;
    }
    try {
        // Taken even for a read, as ReadForceBinding may store the default value.
        std::lock_guard lock(m_settingsLock);
        std::shared_ptr<CNode> node;
        const HRESULT hr = OpenNode(kPathFramework, &node);
        return FAILED(hr) ? hr : ReadForceBinding(this, node, value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgr::SetForceBinding(bool* previous, bool value) {
    if (!previous) {
        return E_POINTER;
    }
    try {
        std::lock_guard lock(m_settingsLock);
        std::shared_ptr<CNode> node;
        HRESULT hr = OpenNode(kPathFramework, &node);
        bool before = true;
        if (SUCCEEDED(hr)) {
            // The old value is read through the same helper, so a setting that was never stored is
            // first written as 1 and then overwritten. Setting false on a fresh store reports true
            // as the previous value and leaves 0 behind.
            hr = ReadForceBinding(this, node, &before);
        }
        if (SUCCEEDED(hr)) {
            hr = node->SetDwordValue(kValueForceBinding, value ? 1 : 0);
        }
        if (SUCCEEDED(hr)) {
            hr = SaveNode(node);
        }
        // The previous value is handed out only after the new one is saved; on failure the
        // caller's variable keeps its content.
        if (FAILED(hr)) {
            return hr;
        }
        *previous = before;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- presence ----

HRESULT CNodeBankMgr::IsInServiceHost(bool* inHost) {
    if (!inHost) {
        return E_POINTER;
    }
    *inHost = false;
    // Only the existence of the named mutex matters. It is not waited on, and its handle is closed
    // at once so that this process does not keep the mutex alive.
    HANDLE mutex = OpenMutexW(1, FALSE, kPresenceMutexName);
    if (mutex) {
        CloseHandle(mutex);
        *inHost = true;
        return S_OK;
    }
    const DWORD error = GetLastError();
    // A missing mutex is a valid answer, success with false. With another error, such as access
    // denied (0x80070005), the output is false too, but the result tells the caller not to rely on
    // it.
    return error == ERROR_FILE_NOT_FOUND ? S_OK : Win32ToHResult(error);
}

HRESULT CNodeBankMgr::WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) {
    // Creating the event opens it if it already exists, so it does not matter whether the waiter
    // or the signalling side comes first. It is a manual-reset event: a satisfied wait leaves it
    // set for other waiters.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kCommReadyEventName);
    if (!ready) {
        return E_FAIL;
    }
    // The readiness event comes first, so that it wins when both are set.
    const HANDLE handles[] = {ready, handle};
    // The second handle is optional. A null one is left out of the count, because a null entry
    // would make the whole wait fail.
    const DWORD count = handle ? 2 : 1;
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    // Read before CloseHandle, which could replace the error of the wait. It is used only for
    // WAIT_FAILED.
    const DWORD error = GetLastError();
    CloseHandle(ready);
    switch (result) {
        case WAIT_OBJECT_0:
            return S_OK;
        // The caller's handle serves as a cancel signal. An abandoned result can come only from a
        // mutex, and it ends the wait in the same way.
        case WAIT_OBJECT_0 + 1:
        case WAIT_ABANDONED_0:
        case WAIT_ABANDONED_0 + 1:
            return NB_E_WAIT_CANCELLED;
        case WAIT_TIMEOUT:
            return NB_E_WAIT_TIMEOUT;
        case WAIT_FAILED:
            return Win32ToHResult(error);
        default:
            return E_FAIL;
    }
}

// ---- removal of machine and user data ----

HRESULT CNodeBankMgr::DeleteMachineData() {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    // The tasks are told to stop before the databases go. Nothing here looks at the outcome, so
    // the deletion follows in either case.
    StopAllTasks(TaskCommandMachineDataDeleted, 5000);
    const HRESULT hr = m_spDB->DeleteUserDBs(u"", false);
    if (FAILED(hr)) {
        TraceError(Source(), "the machine's database was not deleted: 0x%08x", uint32_t(hr));
        return hr;
    }
    return S_OK;
}

HRESULT CNodeBankMgr::DeleteUserData(std::u16string_view user) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    // The three deletions are independent: a failed one is traced and the next still runs, so as
    // much as possible is removed.
    HRESULT hr = DeleteTrackingData(user);
    if (FAILED(hr)) {
        TraceError(Source(), "tracking data of a user not deleted: 0x%08x", uint32_t(hr));
    }
    hr = m_spDB->DeleteUserDBs(user, true);
    if (FAILED(hr)) {
        TraceError(Source(), "local databases of a user not deleted: 0x%08x", uint32_t(hr));
    }
    hr = m_spDB->DeleteUserDBs(user, false);
    if (FAILED(hr)) {
        TraceError(Source(), "databases of a user not deleted: 0x%08x", uint32_t(hr));
    }
    // This is the result of the last deletion alone; failures of the two before it show up only in
    // the trace. AutoDeleteUsers decides by this value whether a user leaves its list.
    return hr;
}

HRESULT CNodeBankMgr::AutoDeleteUsers(const std::u16string* user) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    try {
        // A null and an empty name both mean all listed users. Any other name limits the pass to
        // that user, compared without regard to case, and does nothing if the user is not listed.
        const bool all = !user || user->empty();
        std::shared_ptr<CNode> list;
        HRESULT hr = OpenNode(kPathAutoDeleteUsers, &list);
        // The list exists only once a user has been marked, so a missing one means that there is
        // nothing to do.
        if (hr == NB_E_PATH_NOT_FOUND) {
            return S_OK;
        }
        if (FAILED(hr)) {
            return hr;
        }
        // The names are a separate copy, which lets the loop delete values from the list while it
        // goes through them.
        const std::vector<std::u16string> names = list->EnumValues();
        if (names.empty()) {
            return S_OK;
        }
        std::shared_ptr<CNode> registration;
        hr = OpenNode(kPathRegistrationUser, &registration);
        // The registration is a side matter: without its node the users' data is still deleted,
        // and the steps that need it are skipped.
        if (FAILED(hr)) {
            TraceWarning(Source(), "the users' registration node is not open: 0x%08x",
                         uint32_t(hr));
            registration.reset();
        }
        for (const std::u16string& name : names) {
            if (!all && CompareNoCase(name, *user) != 0) {
                continue;
            }
            if (registration) {
                hr = registration->DeleteValue(name);
                if (FAILED(hr)) {
                    TraceWarning(Source(), "a user's registration stays: 0x%08x", uint32_t(hr));
                }
            }
            hr = DeleteUserData(name);
            // The list entry goes last, after the data. With users A and B where the deletion of B
            // fails, A is taken off and B stays for a later call.
            if (SUCCEEDED(hr)) {
                hr = list->DeleteValue(name);
            }
            if (FAILED(hr)) {
                // The user stays listed for the next pass.
                TraceWarning(Source(), "a user marked for deletion stays: 0x%08x", uint32_t(hr));
            }
        }
        if (registration) {
            hr = SaveNode(registration);
            if (FAILED(hr)) {
                TraceWarning(Source(), "the users' registration not saved: 0x%08x", uint32_t(hr));
            }
        }
        // The values were removed from the node objects only; the saves make it last. The result
        // covers just the saving of the list, so a user who could not be deleted does not turn it
        // into a failure.
        return SaveNode(list);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CNodeBankMgr::UnloadUserDBs(std::u16string_view user) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    std::u16string localName;
    std::u16string name;
    MakeHiveDBName(kUserLocalHive, user, &localName);
    MakeHiveDBName(kUserHive, user, &name);
    // The hive number must match the one the name was built with. A failure to unload the local
    // database does not keep the other one from being unloaded, and the result is that of the
    // second call.
    HRESULT hr = m_spDB->UnloadDB(localName, kUserLocalHive);
    if (FAILED(hr)) {
        TraceWarning(Source(), "a user's local database stays attached: 0x%08x", uint32_t(hr));
    }
    hr = m_spDB->UnloadDB(name, kUserHive);
    if (FAILED(hr)) {
        TraceWarning(Source(), "a user's database stays attached: 0x%08x", uint32_t(hr));
    }
    return hr;
}

}  // namespace Nimbol
