// The rows of "TARVOSERVERCHANNEL". Every handler checks its input first (a
// data object, the keys it needs with their types), then the user the request
// names against the peer (a user acts only for itself; root for anyone), and
// then the members it works with.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelRequest.h"
#include "include/VaultSettings.h"
#include "service/core/Binder.h"
#include "service/core/Dispatcher.h"
#include "service/core/SSORetryHandler.h"
#include "service/core/SyncFolderRemoval.h"
#include "service/core/VaultList.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/PeerFileIdentity.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FolderUtil.h"
#include "service/lifecycle/LogsUpload.h"

// LaunchProcess passes this on, so a started program inherits the service's environment.
extern char** environ;

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

using vxLib::CVorPtr;

// How a row treats key 0: required of every peer, required of peers that are
// not privileged (the other keys are the binder's), or not read.
enum class SidRule { Required, RequiredOfUsers, None };

// The service itself, root, or the service's own user.
bool IsPrivilegedPeer(IVorIpcPeer* peer) {
    // A null peer stands for a call from inside the service. It is tested first because the other
    // two conditions call through the pointer.
    return !peer || peer->GetUid() == 0 || peer->GetUid() == geteuid();
}

// Also called again by handlers whose request already passed CheckRequest. They ignore the result,
// since the same object has just answered the same query.
HRESULT AsDataObject(IVorBase* request, CVorPtr<IVorDataObject>& out) {
    if (!request ||
        FAILED(request->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&out))) ||
        !out) {
        return E_INVALIDARG;
    }
    return S_OK;
}

// Each key must be there as a string.
HRESULT RequireStrings(IVorDataObject* request, std::initializer_list<DWORD> keys) {
    // The text is only scratch space: the values are dropped here, and a handler reads them again
    // once its checks have passed.
    std::u16string text;
    for (DWORD key : keys) {
        if (!ReadRequestString(request, key, text)) {
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

// An optional flag: absent gives false; present with another type refuses.
HRESULT OptionalFlag(IVorDataObject* request, DWORD key, bool& out) {
    out = false;
    if (!request->Exists(key)) {
        return S_OK;
    }
    return ReadRequestFlag(request, key, out) ? S_OK : E_INVALIDARG;
}

// The hand-back of the request as the reply.
HRESULT HandBack(IVorDataObject* request, IVorBase** reply) {
    if (!reply || !request) {
        return E_POINTER;
    }
    *reply = request;
    // The reply needs a reference of its own, because the handler's smart pointer gives up its
    // reference when the handler returns.
    request->AddRef();
    return S_OK;
}

std::u16string ToText(HRESULT hr) {
    // Ten characters and the terminator fit easily; E_FAIL gives "0x80004005".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", uint32_t(hr));
    return Utf8ToUtf16(text).value_or(u"");
}

// Splits a command line the way the system's programs read theirs: blanks
// separate arguments, double quotes group, a backslash before a quote
// escapes it.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool quoted = false;
    // Tells an empty argument from no argument: a pair of quotes with nothing between them sets it
    // and yields an empty string, while a run of blanks yields nothing.
    bool any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Only a backslash directly before a quote is special; any other is kept as it is. The
        // line a "b c" \"d therefore splits into three arguments: a, then b c, then "d with its
        // quote.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            current += '"';
            ++i;
            any = true;
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) {
                args.push_back(current);
                current.clear();
                any = false;
            }
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no blank after it to end it. An unclosed quote is not an error either:
    // everything up to the end of the line belongs to that argument.
    if (any) {
        args.push_back(current);
    }
    return args;
}

// Copies one file (host paths) without following a link at either end; the
// copy is written beside the target and renamed over it.
HRESULT CopyDataFile(const std::string& source, const std::string& target) {
    // O_NOFOLLOW covers the last part of the path only; links in the folders above it are still
    // followed.
    const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so the file examined is the very
    // one that is read. Folders, devices and pipes are refused.
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        return E_ACCESSDENIED;
    }
    const std::string temporary = target + ".kxcopy";
    // An interrupted run may have left its copy behind, and O_EXCL below would then fail every
    // later attempt.
    unlink(temporary.c_str());
    // O_EXCL guarantees a newly made file. Mode 0600 stays with it through the rename, so the
    // target ends up open to its owner alone, whatever the source's mode was.
    const int out =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return E_ACCESSDENIED;
    }
    HRESULT hr = S_OK;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof(buffer));
        if (got == 0) {
            break;
        }
        // A short write counts as a failure too; it is not continued.
        if (got < 0 || write(out, buffer, size_t(got)) != got) {
            hr = E_FAIL;
            break;
        }
    }
    // Some file systems report a delayed write error only on close, so its result decides as well
    // whether the copy may replace the target.
    if (close(out) != 0) {
        hr = E_FAIL;
    }
    close(in);
    // Both names are in one folder, so the rename swaps the file in one step: a reader finds the
    // old content or the complete new one. If the target is a link, the link itself is replaced.
    if (SUCCEEDED(hr) && rename(temporary.c_str(), target.c_str()) != 0) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        // Any failure removes the partial copy; the target has not been touched by then.
        unlink(temporary.c_str());
    }
    return hr;
}

// Whether the peer's user may write in the folder that holds path.
bool MayWriteBeside(const std::u16string& path) {
    HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        return false;
    }
    std::string parent = host.hostPath;
    // Trailing slashes go first, or the cut below would remove nothing but the slash.
    // "/home/ann/Orve/" becomes "/home/ann/Orve" and then "/home/ann"; "/Orve" leaves an empty
    // text, which stands for "/".
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    parent = parent.substr(0, parent.rfind('/'));
    if (parent.empty()) {
        parent = "/";
    }
    // Adding or removing an entry in a folder needs both write and search permission on it.
    // AT_EACCESS asks for the effective ids instead of the real ones.
    return faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A folder move that the peer's user could make itself: it may take the
// folder out of its parent and put it into the new one.
bool PeerMayMoveFolder(IVorIpcPeer* peer, const std::u16string& from, const std::u16string& to) {
    // The identity has to stay in scope for both checks. A peer whose identity cannot be taken is
    // refused, with no fallback to the service's own rights.
    CPeerFileIdentity identity(peer);
    return identity.Ok() && MayWriteBeside(from) && MayWriteBeside(to);
}

// The data-file copy with the peer's rights: restore puts the saved copy back
// to work; otherwise the working copy is saved and the installed one put to
// work. Nothing but file calls runs in the peer's identity.
HRESULT CopyDataFilesAsPeer(IVorIpcPeer* peer, bool restore, const std::string& installed,
                            const std::string& working, const std::string& saved) {
    CPeerFileIdentity identity(peer);
    if (!identity.Ok()) {
        return KXSVC_E_DENIED;
    }
    if (restore) {
        return CopyDataFile(saved, working);
    }
    // The working copy is saved first, and the installed one replaces it only when that worked, so
    // a failed save never costs the user the working file.
    const HRESULT hr = CopyDataFile(working, saved);
    return FAILED(hr) ? hr : CopyDataFile(installed, working);
}

// The data file's three places for the peer's user, as host paths: the
// installed copy, and the working and saved copies in that user's own folders
// (the service's folders below its home, moved to the user's home).
HRESULT PeerDataFilePaths(IVorIpcPeer* peer, std::string& installed, std::string& working,
                          std::string& saved) {
    NS_TARVO_UTILS::DataFilePaths paths;
    HRESULT hr = NS_TARVO_UTILS::BuildDataFilePaths(paths);
    if (FAILED(hr)) {
        return hr;
    }
    // All three places must have a host form before any output is set, so a caller does not get a
    // partly filled set.
    const HostPathResult install = WindowsPathToHost(paths.installed);
    const HostPathResult work = WindowsPathToHost(paths.working);
    const HostPathResult save = WindowsPathToHost(paths.saved);
    if (!install.Ok() || !work.Ok() || !save.Ok()) {
        return E_INVALIDARG;
    }
    installed = install.hostPath;
    working = work.hostPath;
    saved = save.hostPath;
    // Privileged peers work on the service's own folders, so the paths stay as they were built.
    if (IsPrivilegedPeer(peer)) {
        return S_OK;
    }
    const std::optional<std::string> ownHome = SpecialFolderHostPath(CSIDL_PROFILE);
    passwd entry{};
    passwd* found = nullptr;
    // The strings of the password entry lie in this buffer, so it has to live until pw_dir has
    // been used for the last time.
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested. A home
    // folder that is not an absolute path is refused as well.
    if (!ownHome || getpwuid_r(peer->GetUid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found || !found->pw_dir || found->pw_dir[0] != '/') {
        return KXSVC_E_DENIED;
    }
    // The slash keeps a sibling from matching: with "/home/svc" as the service's home,
    // "/home/svc2/x" does not count as lying below it.
    const std::string prefix = *ownHome + "/";
    for (std::string* path : {&working, &saved}) {
        // With the homes "/root" and "/home/ann", "/root/app/file" becomes "/home/ann/app/file". A
        // path outside the service's home cannot be moved this way and is refused. The installed
        // copy is shared, so it is not in this loop.
        if (path->compare(0, prefix.size(), prefix) != 0) {
            return KXSVC_E_DENIED;
        }
        *path = std::string(found->pw_dir) + "/" + path->substr(prefix.size());
    }
    return S_OK;
}

}  // namespace

// --- The common checks ----------------------------------------------------------------

namespace {

// The user named under key 0 must be the peer's (or the peer root).
HRESULT CheckNamedUser(IVorIpc* ipc, IVorIpcPeer* peer, IVorDataObject* request, SidRule rule) {
    if (rule == SidRule::None) {
        return S_OK;
    }
    std::u16string sid;
    // Two cases end here. A key that exists but is not a string is refused under either rule; an
    // absent key passes only for a privileged peer under RequiredOfUsers.
    if (!ReadRequestString(request, kKeySid, sid)) {
        if (request->Exists(kKeySid)) {
            return E_INVALIDARG;
        }
        if (rule == SidRule::Required || !IsPrivilegedPeer(peer)) {
            return E_INVALIDARG;
        }
        return S_OK;
    }
    // A call from inside the service has no peer to compare with, so the user it names is
    // accepted.
    if (!peer) {
        return S_OK;
    }
    if (!ipc) {
        return E_UNEXPECTED;
    }
    // Any failure of the comparison, not just a mismatch, is answered as a denial.
    if (FAILED(ipc->CheckPeerSid(peer, sid.c_str()))) {
        TraceError(kTrace, u"a peer of uid %u named another user", peer->GetUid());
        return KXSVC_E_DENIED;
    }
    return S_OK;
}

}  // namespace

namespace {

// The common start of a handler: the request as a data object, and the user
// it names checked against the peer.
HRESULT Begin(IVorIpc* ipc, IVorIpcPeer* peer, IVorBase* request, SidRule rule,
              CVorPtr<IVorDataObject>& data) {
    // The caller may use data only when this returns success: it can already be set when the user
    // check fails.
    const HRESULT hr = AsDataObject(request, data);
    return FAILED(hr) ? hr : CheckNamedUser(ipc, peer, data, rule);
}

}  // namespace

HRESULT CKXSvcPlugin::HasMembers(bool dispatcher, bool binder, bool ssoRetry) {
    // Only the members asked for are tested, so a command is not refused over one that it does not
    // use.
    std::lock_guard guard(m_lock);
    if ((dispatcher && !m_dispatcher) || (binder && !m_binder) || (ssoRetry && !m_ssoRetry)) {
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT CKXSvcPlugin::CheckRequest(IVorIpcPeer* peer, IVorBase* request, bool sidRequired,
                                   std::initializer_list<DWORD> strings,
                                   std::initializer_list<DWORD> flags) {
    CVorPtr<IVorDataObject> data;
    // The temporary from CopyMembers lives until the end of this statement, which keeps the ipc
    // object referenced during the whole check.
    HRESULT hr = Begin(CopyMembers().ipc, peer, request,
                       sidRequired ? SidRule::Required : SidRule::RequiredOfUsers, data);
    if (SUCCEEDED(hr)) {
        hr = RequireStrings(data, strings);
    }
    // The first failure is kept: once hr has failed, the remaining flags are no longer read. An
    // absent flag passes, and only one of the wrong type is refused.
    for (DWORD key : flags) {
        bool flag = false;
        if (SUCCEEDED(hr)) {
            hr = OptionalFlag(data, key, flag);
        }
    }
    return hr;
}

// --- Account and vault commands ----------------------------------------------------------

HRESULT CKXSvcPlugin::BinderCommand(IVorIpcPeer* peer, IVorBase* request,
                                    CVorPtr<IVorDataObject>& data, CVorPtr<CBinder>& binder) {
    const HRESULT hr = Begin(CopyMembers().ipc, peer, request, SidRule::RequiredOfUsers, data);
    if (FAILED(hr)) {
        return hr;
    }
    // Looked up after the checks, so a peer that is refused learns that and not whether the
    // service has a binder.
    binder = CopyMembers().binder;
    return binder ? S_OK : E_UNEXPECTED;
}

HRESULT CKXSvcPlugin::CmdBind(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    CVorPtr<IVorDataObject> data;
    CVorPtr<CBinder> binder;
    HRESULT hr = BinderCommand(peer, request, data, binder);
    if (FAILED(hr)) {
        return hr;
    }
    hr = binder->BindVaults(data);
    // The binder works on the request object itself, and the same object goes back as the reply.
    // On failure no reply is set.
    return FAILED(hr) ? hr : HandBack(data, reply);
}

HRESULT CKXSvcPlugin::CmdUpdateEndpoint(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    CVorPtr<CBinder> binder;
    HRESULT hr = BinderCommand(peer, request, data, binder);
    if (FAILED(hr)) {
        return hr;
    }
    hr = binder->UpdateEndpoint(data);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Endpoint not updated: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// Shared by the two sign-in commands, which differ in the binder step they pass. Once the checks
// are over, a failure of the network, the step or the vault's start is written into the reply and
// the command itself succeeds, so the sender has to read kKeyLoginResult to know the outcome.
HRESULT CKXSvcPlugin::LoginStep(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                HRESULT (CBinder::*step)(IVorDataObject*)) {
    CVorPtr<IVorDataObject> data;
    HRESULT hr = Begin(CopyMembers().ipc, peer, request, SidRule::RequiredOfUsers, data);
    if (FAILED(hr)) {
        return hr;
    }
    Members members = CopyMembers();
    if (!members.binder || !members.dispatcher) {
        return E_UNEXPECTED;
    }
    // A network that does not work is the sender's answer in key 11.
    HRESULT result = NetworkStateToResult(GetNetworkState());
    if (SUCCEEDED(result)) {
        // Skipped when the network state already gave a failure, which then stands as the result.
        result = (members.binder.Get()->*step)(data);
    }
    if (SUCCEEDED(result)) {
        // Runs after the step because it starts the vault from data, the object the step has just
        // worked on.
        result = members.dispatcher->StartVaultFromReply(data);
        if (FAILED(result)) {
            TraceError(kTrace, u"The signed-in vault did not start: 0x%08X", uint32_t(result));
        }
    }
    // Written on success and failure alike. Only when the result cannot be stored does the command
    // itself fail.
    if (!data->SetUInt32(kKeyLoginResult, uint32_t(result))) {
        return E_OUTOFMEMORY;
    }
    return HandBack(data, reply);
}

HRESULT CKXSvcPlugin::CmdLogin(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return LoginStep(peer, request, reply, &CBinder::Login);
}

HRESULT CKXSvcPlugin::CmdPersonalVault(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return LoginStep(peer, request, reply, &CBinder::SetUpPersonalVault);
}

HRESULT CKXSvcPlugin::CmdReauthenticate(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    HRESULT hr =
        CheckRequest(peer, request, true, {kKeySid, kKeyAccount, kKeyVault}, {kKeyKeepBound});
    if (FAILED(hr)) {
        return hr;
    }
    Members members = CopyMembers();
    if (!members.binder || !members.dispatcher) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    bool resume = false;
    // An absent flag leaves resume false, because the variable starts that way and CheckRequest
    // has already refused a wrong type.
    ReadRequestFlag(data, kKeyKeepBound, resume);
    HRESULT result = NetworkStateToResult(GetNetworkState());
    if (SUCCEEDED(result)) {
        result = members.binder->Reauthenticate(data);
    }
    if (SUCCEEDED(result)) {
        // With the flag set, the existing vault is resumed; without it, the vault is started from
        // the request's values.
        result = resume ? members.dispatcher->ResumeVault(data)
                        : members.dispatcher->StartVaultFromRequest(data);
    }
    // As with the sign-in steps, the outcome travels in the reply, here under a key of its own,
    // and the command succeeds even when the sign-in did not.
    if (!data->SetUInt32(kKeyReauthResult, uint32_t(result))) {
        return E_OUTOFMEMORY;
    }
    return HandBack(data, reply);
}

namespace {

// Deletes a vault's sync folder, named by its settings, with the guarded
// delete and the requesting user's rights. A refusal or failure is traced
// and does not stop the command.
void DeleteVaultFolder(IVorIpcPeer* peer, const std::u16string& sid, const std::u16string& account,
                       const std::u16string& vault) {
    CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
    // Both the folder and the user's home have to be known, since the guarded delete takes them
    // together with the vault's name. An empty path counts as no folder.
    std::u16string folder, home;
    if (FAILED(settings.GetSyncFolderPath(folder)) || folder.empty() ||
        !GetUserHomeFolder(sid, home)) {
        TraceError(kTrace, u"No sync folder to delete for vault %s", vault.c_str());
        return;
    }
    // Taken only now, after the settings and the home folder have been looked up, so those lookups
    // do not run in the peer's identity.
    CPeerFileIdentity identity(peer);
    const HRESULT hr =
        identity.Ok() ? DeleteSyncFolder(folder, home, vault) : HRESULT(KXSVC_E_DENIED);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Sync folder %s not deleted: 0x%08X", folder.c_str(), uint32_t(hr));
    }
}

}  // namespace

HRESULT CKXSvcPlugin::CmdSignOut(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount, kKeyVault}, {kKeyFlag});
    if (FAILED(hr)) {
        return hr;
    }
    Members members = CopyMembers();
    if (!members.binder || !members.dispatcher) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    std::u16string sid, account, vault;
    // The values are copied out before the binder and the dispatcher get the request, as the
    // clean-up below needs them afterwards.
    bool deleteData = false;
    ReadRequestString(data, kKeySid, sid);
    ReadRequestString(data, kKeyAccount, account);
    ReadRequestString(data, kKeyVault, vault);
    ReadRequestFlag(data, kKeyFlag, deleteData);
    // A failed unbind does not hold up the sign-out: it is traced and the local removal goes on.
    const HRESULT unbound = members.binder->Unbind(data);
    if (FAILED(unbound)) {
        TraceError(kTrace, u"Vault %s not unbound: 0x%08X", vault.c_str(), uint32_t(unbound));
    }
    // This is the step that decides: if the vault cannot be removed, the command ends before its
    // folder, cache rows or settings are deleted.
    hr = members.dispatcher->RemoveVault(data);
    if (FAILED(hr)) {
        return hr;
    }
    if (deleteData) {
        DeleteVaultFolder(peer, sid, account, vault);
    }
    // The cache is optional here; without it the rows are skipped. The loop deletes both sets,
    // those with the server flag off and those with it on.
    if (members.cache) {
        for (bool server : {false, true}) {
            members.cache->DeleteVaultRows(sid.c_str(), vault.c_str(), server);
        }
    }
    // The key goes last because DeleteVaultFolder reads the sync folder's path from it. A failure
    // here is traced and the answer stays that of RemoveVault.
    CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
    const HRESULT deleted = settings.DeleteKey();
    if (FAILED(deleted)) {
        TraceError(kTrace, u"Vault key of %s not deleted: 0x%08X", vault.c_str(),
                   uint32_t(deleted));
    }
    return hr;
}

HRESULT CKXSvcPlugin::RemoveAccountVaults(IVorIpcPeer* peer, IVorDataObject* request) {
    CVorPtr<CBinder> binder = CopyMembers().binder;
    if (!binder) {
        return E_UNEXPECTED;
    }
    std::u16string sid, account;
    bool deleteData = false;
    ReadRequestString(request, kKeySid, sid);
    ReadRequestString(request, kKeyAccount, account);
    ReadRequestFlag(request, kKeyFlag, deleteData);
    CUserSettingsKey key(sid.c_str(), account.c_str());
    std::vector<std::u16string> vaults;
    // An account whose vaults cannot be listed is treated as having none, so the removal can go
    // on.
    if (FAILED(key.EnumSubKeys(vaults))) {
        return S_OK;
    }
    // Every vault is unbound; the first failure is the answer.
    HRESULT result = S_OK;
    for (const std::u16string& vault : vaults) {
        CVorPtr<IVorDataObject> vaultRequest;
        HRESULT hr = NS_TARVO_UTILS::BuildVaultRequest(true, sid.c_str(), account.c_str(),
                                                       vault.c_str(), &vaultRequest);
        // Each vault gets a request of its own. When that cannot be built, its folder and binding
        // are left alone and the loop moves on to the next vault.
        if (SUCCEEDED(hr) && deleteData) {
            DeleteVaultFolder(peer, sid, account, vault);
        }
        if (SUCCEEDED(hr)) {
            hr = binder->Unbind(vaultRequest);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Vault %s not unbound: 0x%08X", vault.c_str(), uint32_t(hr));
            }
        }
        // For three vaults that end with success, failure A and failure B, the answer is A; B is
        // only traced.
        if (FAILED(hr) && SUCCEEDED(result)) {
            result = hr;
        }
    }
    return result;
}

HRESULT CKXSvcPlugin::CancelSsoRetry(IVorDataObject* request) {
    CVorPtr<CSSORetryHandler> ssoRetry = CopyMembers().ssoRetry;
    if (!ssoRetry) {
        return E_UNEXPECTED;
    }
    // Success means the cancel was queued, not that the retry has already stopped.
    return ssoRetry->Post(CSSORetryHandler::kCancel, request) ? S_OK : E_FAIL;
}

HRESULT CKXSvcPlugin::CmdRefreshVaults(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount}, {});
    if (SUCCEEDED(hr)) {
        // The retry handler is demanded up front, although a refused cancel is only traced later:
        // without it the command ends before the refresh.
        hr = HasMembers(true, false, true);
    }
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    hr = CopyMembers().dispatcher->RefreshVaults(data);
    if (FAILED(hr)) {
        return hr;
    }
    // A refused cancel is only traced: the refresh is the answer.
    if (FAILED(CancelSsoRetry(data))) {
        TraceError(kTrace, u"Refresh: the sign-on retry's cancel was not queued");
    }
    return hr;
}

// Carries both removal commands. The order is: check, mark if asked, remove the account from the
// dispatcher, unbind its vaults, cancel the sign-on retry, and, for the data-deleting form only,
// drop the cache rows and the account's key. A failure in the dispatcher or the unbinding ends the
// sequence there.
HRESULT CKXSvcPlugin::RemoveAccount(IVorIpcPeer* peer, IVorBase* request, bool markPendingDelete) {
    CVorPtr<IVorDataObject> data;
    HRESULT hr = Begin(CopyMembers().ipc, peer, request, SidRule::Required, data);
    bool deleteData = false;
    bool keepBound = false;
    if (SUCCEEDED(hr)) {
        hr = RequireStrings(data, {kKeySid, kKeyAccount});
    }
    if (SUCCEEDED(hr)) {
        hr = OptionalFlag(data, kKeyFlag, deleteData);
    }
    if (SUCCEEDED(hr)) {
        hr = OptionalFlag(data, kKeyKeepBound, keepBound);
    }
    // Every member the removal needs is there before anything is changed.
    if (SUCCEEDED(hr)) {
        // The binder is demanded only when the vaults are to be unbound, that is, when the sender
        // did not ask to keep them.
        hr = HasMembers(true, !keepBound, true);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Written before anything is removed: if a later step fails and returns, the account's key
    // still exists and carries the mark. A failure to write it is traced inside and does not stop
    // the removal.
    if (markPendingDelete) {
        MarkPendingDelete(data);
    }
    hr = CopyMembers().dispatcher->RemoveAccount(data);
    if (FAILED(hr)) {
        return hr;
    }
    if (!keepBound) {
        hr = RemoveAccountVaults(peer, data);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (FAILED(CancelSsoRetry(data))) {
        TraceError(kTrace, u"Account removal: the sign-on retry's cancel was not queued");
    }
    // The plain removal ends here and leaves the account's key and cache rows in place.
    if (!markPendingDelete) {
        return hr;
    }
    // The rows have to go before the key, because the list of vaults to drop is read from that
    // key. If a row cannot be dropped, the key is kept, and the list with it.
    hr = DropAccountCacheRows(data);
    return FAILED(hr) ? hr : DeleteUserKey(data);
}

HRESULT CKXSvcPlugin::CmdRemoveAccount(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return RemoveAccount(peer, request, false);
}

HRESULT CKXSvcPlugin::CmdDeleteAccountData(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return RemoveAccount(peer, request, true);
}

HRESULT CKXSvcPlugin::MarkPendingDelete(IVorDataObject* request) {
    std::u16string sid, account;
    bool deleteData = false;
    ReadRequestString(request, kKeySid, sid);
    ReadRequestString(request, kKeyAccount, account);
    ReadRequestFlag(request, kKeyFlag, deleteData);
    CUserSettingsKey key(sid.c_str(), account.c_str());
    HRESULT hr = key.SetPendingDelete(true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"PendingDelete not written: 0x%08X", uint32_t(hr));
        return hr;
    }
    // Written only after the mark itself succeeded. Its failure is traced, and the method still
    // reports the mark's result.
    const HRESULT written = key.SetDeleteData(deleteData);
    if (FAILED(written)) {
        TraceError(kTrace, u"DeleteData not written: 0x%08X", uint32_t(written));
    }
    return hr;
}

HRESULT CKXSvcPlugin::DropAccountCacheRows(IVorDataObject* request) {
    std::u16string sid, account;
    ReadRequestString(request, kKeySid, sid);
    ReadRequestString(request, kKeyAccount, account);
    CVorPtr<IVorNodeBank> cache = CopyMembers().cache;
    if (!cache) {
        return E_UNEXPECTED;
    }
    CUserSettingsKey key(sid.c_str(), account.c_str());
    std::vector<std::u16string> vaults;
    HRESULT hr = key.EnumSubKeys(vaults);
    if (FAILED(hr)) {
        // An account without vaults leaves nothing in the cache.
        return S_OK;
    }
    hr = S_OK;
    for (const std::u16string& vault : vaults) {
        for (bool server : {false, true}) {
            // A failure does not end the loop: the other vaults and the other row set are still
            // dropped, and the first failure becomes the answer.
            const HRESULT dropped = cache->DeleteVaultRows(sid.c_str(), vault.c_str(), server);
            if (FAILED(dropped) && SUCCEEDED(hr)) {
                hr = dropped;
            }
        }
    }
    return hr;
}

HRESULT CKXSvcPlugin::DeleteUserKey(IVorDataObject* request) {
    std::u16string sid, account;
    ReadRequestString(request, kKeySid, sid);
    ReadRequestString(request, kKeyAccount, account);
    CUserSettingsKey key(sid.c_str(), account.c_str());
    const HRESULT hr = key.DeleteKey();
    if (FAILED(hr)) {
        TraceError(kTrace, u"account key not deleted: 0x%08X", uint32_t(hr));
    }
    return hr;
}

HRESULT CKXSvcPlugin::CmdStartSsoRetry(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount, kKeyVault}, {});
    if (SUCCEEDED(hr)) {
        hr = HasMembers(true, false, true);
    }
    if (FAILED(hr)) {
        return hr;
    }
    Members members = CopyMembers();
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    // A failed pause does not keep the retry from starting, but it is what the sender gets back.
    const HRESULT paused = members.dispatcher->PauseVault(data);
    if (FAILED(paused)) {
        TraceError(kTrace, u"Vault not paused for its sign-on retry: 0x%08X", uint32_t(paused));
    }
    // When the retry cannot be queued, this failure takes the place of the pause's result. The
    // vault is not resumed here.
    if (!members.ssoRetry->Post(CSSORetryHandler::kStart, data)) {
        return E_FAIL;
    }
    return paused;
}

HRESULT CKXSvcPlugin::CmdCancelSsoRetry(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    // No vault is asked for: the cancel is sent for the user and account alone.
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount}, {});
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    return CancelSsoRetry(data);
}

HRESULT CKXSvcPlugin::CmdRebindService(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount}, {});
    if (SUCCEEDED(hr)) {
        hr = HasMembers(false, true, true);
    }
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    hr = CopyMembers().binder->RebindService(data);
    if (FAILED(hr)) {
        return hr;
    }
    // Unlike in the refresh and the account removal, a cancel that was not queued makes the
    // command fail here, although the rebind has already been done.
    const HRESULT cancelled = CancelSsoRetry(data);
    return FAILED(cancelled) ? cancelled : hr;
}

// --- Change, vault-control and folder commands ---------------------------------------------

HRESULT CKXSvcPlugin::QueueFileSystemEvent(int32_t kind, IVorIpcPeer* peer, IVorBase* request,
                                           bool needsBothPaths) {
    // Key 0 is required either way. With needsBothPaths, the two path keys must also be strings,
    // or the change is refused before it reaches the queue.
    HRESULT hr = needsBothPaths ? CheckRequest(peer, request, true, {kKeyText, kKeyPath}, {})
                                : CheckRequest(peer, request, true, {}, {});
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<CDispatcher> dispatcher = CopyMembers().dispatcher;
    if (!dispatcher) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    // The change is only posted, so success says that it was queued, not that it has been applied.
    return dispatcher->PostChange(kind, data) ? S_OK : E_FAIL;
}

HRESULT CKXSvcPlugin::CmdFolderCreated(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFolderCreated, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFileCreated(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFileCreated, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFileUpdated(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFileUpdated, peer, request, false);
}
// The one change kind whose two paths are checked before queueing; the others pass false and reach
// the dispatcher without that check.
HRESULT CKXSvcPlugin::CmdFileRenamed(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFileRenamed, peer, request, true);
}
HRESULT CKXSvcPlugin::CmdFolderRenamed(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFolderRenamed, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFileMoved(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFileMoved, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFolderMoved(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFolderMoved, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFileDeleted(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFileDeleted, peer, request, false);
}
HRESULT CKXSvcPlugin::CmdFolderDeleted(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    return QueueFileSystemEvent(kChangeFolderDeleted, peer, request, false);
}

HRESULT CKXSvcPlugin::VaultCommand(IVorIpcPeer* peer, IVorBase* request,
                                   CVorPtr<CDispatcher>& dispatcher) {
    // Start of the commands that act on one vault: user, account and vault must all be named. The
    // dispatcher is set only once the request has passed, and the caller may use it only on
    // success.
    const HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount, kKeyVault}, {});
    if (FAILED(hr)) {
        return hr;
    }
    dispatcher = CopyMembers().dispatcher;
    return dispatcher ? S_OK : E_UNEXPECTED;
}

HRESULT CKXSvcPlugin::CmdMoveSyncFolder(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    CVorPtr<CDispatcher> dispatcher;
    HRESULT hr = VaultCommand(peer, request, dispatcher);
    if (FAILED(hr)) {
        return hr;
    }
    // The folders are the user's: the user must be allowed to take the
    // folder from where it is and to put it where it goes.
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    std::u16string from, to;
    // VaultCommand checked the user, account and vault but not these two keys, so their presence
    // and type are tested here. kKeyText holds the folder's present place and kKeyPath its new
    // one.
    if (!ReadRequestString(data, kKeyText, from) || !ReadRequestString(data, kKeyPath, to)) {
        return E_INVALIDARG;
    }
    // Tested before the dispatcher hears of the move, so a refused request changes nothing.
    if (!PeerMayMoveFolder(peer, from, to)) {
        TraceError(kTrace, u"Sync folder move refused: %s to %s", from.c_str(), to.c_str());
        return KXSVC_E_DENIED;
    }
    hr = dispatcher->MoveSyncFolder(request);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Sync folder not moved: 0x%08X", uint32_t(hr));
    }
    return hr;
}

HRESULT CKXSvcPlugin::CmdStopVault(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    CVorPtr<CDispatcher> dispatcher;
    HRESULT hr = VaultCommand(peer, request, dispatcher);
    if (FAILED(hr)) {
        return hr;
    }
    hr = dispatcher->StopVault(request);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Vault not stopped: 0x%08X", uint32_t(hr));
    }
    return hr;
}

HRESULT CKXSvcPlugin::CmdFolderRequest(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    HRESULT hr = CheckRequest(peer, request, true, {kKeySid, kKeyAccount, kKeyVault}, {});
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> data;
    AsDataObject(request, data);
    CVorPtr<CFolderUtilRequest> worker;
    CVorPtr<CDispatcher> dispatcher;
    {
        // The lock covers the test and the creation together, so two requests arriving at once
        // cannot each make a worker.
        std::lock_guard guard(m_lock);
        dispatcher = m_dispatcher.Get();
        // While the service is paused the request is answered with success but not queued, and no
        // worker is created for it.
        if (m_paused) {
            return S_OK;
        }
        if (!m_folderWorker) {
            // Only the creation needs these two members; a worker that already exists is used
            // without testing them again.
            if (!m_manager || !m_cache) {
                return E_UNEXPECTED;
            }
            CFolderUtilRequest* created = nullptr;
            hr = CFolderUtilRequest::Create(
                GetObjectManager(), CFolderUtilRequest::FullScanWith(m_manager, m_cache), &created);
            if (FAILED(hr) || !created) {
                return E_OUTOFMEMORY;
            }
            // Attach takes over the reference that Create handed out, so the member adds none.
            m_folderWorker.Attach(created);
        }
        // A local reference lets the calls below run without m_lock, and the worker stays alive
        // even if the member is cleared meanwhile.
        worker = m_folderWorker.Get();
    }
    // Asked on every request, and before queueing, so that nothing is queued when the worker
    // cannot run.
    if (!worker->StartWorker()) {
        return E_FAIL;
    }
    hr = worker->QueueRequest(data);
    if (FAILED(hr)) {
        return hr;
    }
    if (!dispatcher) {
        TraceInfo(kTrace, u"Folder request: no dispatcher refreshes the vault's quota");
        return hr;
    }
    // The request is already queued, so a quota that could not be refreshed is traced and does not
    // change the answer.
    const HRESULT refreshed = dispatcher->RefreshVaultQuota(data);
    if (FAILED(refreshed)) {
        TraceError(kTrace, u"Folder request: quota not refreshed: 0x%08X", uint32_t(refreshed));
    }
    return hr;
}

HRESULT CKXSvcPlugin::CmdMoveFolders(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    HRESULT hr = AsDataObject(request, data);
    if (FAILED(hr)) {
        return hr;
    }
    bool restore = false;
    // The flag is mandatory here, unlike those read by OptionalFlag, because its value decides
    // which file gets overwritten.
    if (!ReadRequestFlag(data, kKeyRestore, restore)) {
        return E_INVALIDARG;
    }
    // The three paths are the requesting user's own; the request's are not
    // used. The files are copied with that user's rights.
    std::string installed, working, saved;
    // Key 0 is not read by this command: the user comes from the peer's uid.
    hr = PeerDataFilePaths(peer, installed, working, saved);
    if (FAILED(hr)) {
        return hr;
    }
    hr = CopyDataFilesAsPeer(peer, restore, installed, working, saved);
    if (FAILED(hr)) {
        TraceError(kTrace, u"data file not copied: %s", ToText(hr).c_str());
    }
    return hr;
}

namespace {

// The sanity job's notices act on every vault: only the service's own side
// may send them.
HRESULT SanityNotice(IVorIpcPeer* peer, CDispatcher* dispatcher, HRESULT (CDispatcher::*notice)()) {
    // Tested before the dispatcher, so an ordinary user gets a denial whether or not the service
    // is ready.
    if (!IsPrivilegedPeer(peer)) {
        return KXSVC_E_DENIED;
    }
    if (!dispatcher) {
        return E_UNEXPECTED;
    }
    return (dispatcher->*notice)();
}

}  // namespace

HRESULT CKXSvcPlugin::CmdSanityJobStart(IVorIpcPeer* peer, IVorBase*, IVorBase**) {
    // The copied dispatcher reference lives until this statement ends, so the object stays for the
    // whole call.
    return SanityNotice(peer, CopyMembers().dispatcher, &CDispatcher::OnSanityJobStart);
}

HRESULT CKXSvcPlugin::CmdSanityJobEnd(IVorIpcPeer* peer, IVorBase*, IVorBase**) {
    return SanityNotice(peer, CopyMembers().dispatcher, &CDispatcher::OnSanityJobEnd);
}

HRESULT CKXSvcPlugin::CmdRunFullSync(IVorIpcPeer* peer, IVorBase*, IVorBase**) {
    return SanityNotice(peer, CopyMembers().dispatcher, &CDispatcher::OnRunFullSync);
}

// --- Share link, sign-in handle, diagnostic upload and restart ---------------------------------

namespace {

// The sign-on ticket of a share link: an authorization of the sign-on URL,
// asked only for an account of the requesting user. Empty when there is
// none; the link is then given without it.
std::u16string SignOnTicket(const std::u16string& sid, const std::u16string& account,
                            const std::u16string& url) {
    std::u16string name;
    // Reading the name serves only as proof that the account exists for this user; the name itself
    // is not used.
    if (FAILED(CUserSettingsKey(sid.c_str(), account.c_str()).GetUserName(name))) {
        TraceError(kTrace, u"Share link: %s is no account of %s; no ticket", account, sid);
        return {};
    }
    std::u16string ticket;
    const HRESULT hr = GetSignOnAuthorization(url, ticket);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Share link: no sign-on ticket: 0x%08X", uint32_t(hr));
        return {};
    }
    return ticket;
}

}  // namespace

HRESULT CKXSvcPlugin::CmdShareLink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Members members = CopyMembers();
    CVorPtr<IVorDataObject> data;
    HRESULT hr = Begin(members.ipc, peer, request, SidRule::Required, data);
    std::u16string sid, account, vault, path, signOnUrl;
    // The sign-on URL is optional, but if its key is there it must be a string. The other four
    // values are required.
    if (SUCCEEDED(hr) &&
        (!ReadRequestString(data, kKeySid, sid) || !ReadRequestString(data, kKeyAccount, account) ||
         !ReadRequestString(data, kKeyVault, vault) || !ReadRequestString(data, kKeyPath, path) ||
         (data->Exists(kKeyText) && !ReadRequestString(data, kKeyText, signOnUrl)))) {
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (!members.cache) {
        return E_UNEXPECTED;
    }
    CFileFolderOperation* record = nullptr;
    if (!CreateFileFolderOperation(record)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<CFileFolderOperation> found;
    // Takes over the new record's reference, so each return below frees it. record remains a plain
    // pointer to the same object.
    found.Attach(record);
    hr = members.cache->GetItemByPath(path.c_str(), record, false);
    // An item the cache does not know, or another user's, has no link.
    if (FAILED(hr) || !record->HasServerPath() || record->GetServerId() == 0 ||
        record->GetUserSid() != sid || record->GetVaultId() != vault) {
        TraceError(kTrace, u"Share link: no synced item at %s", path.c_str());
        // When the lookup succeeded but the item did not qualify, hr holds a success code, so a
        // not-found error is given in its place.
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    CSettingsAccess settings;
    std::u16string base;
    hr = settings.GetString(u"WMB\\kx\\Urls", u"TarvoURL", base);
    if (FAILED(hr) || base.empty()) {
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    char middle[96];
    // The longest possible text is 56 characters, with 20 digits for the server id, and fits the
    // buffer. A folder with id 42 gives "/client_shares/42?client=win&private=1"; a file ends in
    // 0.
    std::snprintf(middle, sizeof(middle), "/client_shares/%llu?client=win&private=%d",
                  static_cast<unsigned long long>(record->GetServerId()),
                  record->IsFolder() ? 1 : 0);
    const std::u16string link =
        base + Utf8ToUtf16(middle).value_or(u"") + u"&client_service_id=" + vault;
    const std::u16string ticket =
        signOnUrl.empty() ? std::u16string() : SignOnTicket(sid, account, signOnUrl);
    // The ticket is one query value: characters that would end it or start
    // another parameter are escaped.
    const std::u16string linkWithTicket =
        ticket.empty() ? link : link + u"&st=" + PercentEncodeComponent(ticket);
    CVorPtr<IVorDataObject> answer;
    if (!NS_TARVO_UTILS::CreateDataObject(&answer)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorString> value;
    if (!NS_TARVO_UTILS::CreateStringValue(linkWithTicket.c_str(), &value) ||
        !answer->SetObject(kKeyLink, value)) {
        return E_OUTOFMEMORY;
    }
    // The reply is a new object that holds just the link, so none of the request's values go back
    // with it.
    return HandBack(answer, reply);
}

HRESULT CKXSvcPlugin::CmdUploadDiagnostics(IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    HRESULT hr = Begin(CopyMembers().ipc, peer, request, SidRule::Required, data);
    std::u16string description;
    // The description is optional: an absent key leaves it empty, while a key of another type
    // refuses the request.
    if (SUCCEEDED(hr) && data->Exists(kKeyText) &&
        !ReadRequestString(data, kKeyText, description)) {
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) {
        return hr;
    }
    std::u16string sid;
    // Needed only for a call without a peer; otherwise the upload takes its user from the peer.
    ReadRequestString(data, kKeySid, sid);
    CLogsUpload upload;
    // The bundle is built for the peer's user; a call from inside the
    // service names its user under key 0.
    const uint8_t uploaded = peer ? upload.RunForPeer(peer, description.c_str())
                                  : upload.Run(description.c_str(), sid.c_str());
    return uploaded ? S_OK : E_FAIL;
}

HRESULT CKXSvcPlugin::CmdGetOpenIdHandle(IVorIpcPeer*, IVorBase* request, IVorBase** reply) {
    CVorPtr<IVorDataObject> data;
    HRESULT hr = AsDataObject(request, data);
    std::u16string url;
    if (SUCCEEDED(hr) && !ReadRequestString(data, kKeyText, url)) {
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Only the configured sign-in provider is asked, never a URL of the
    // sender's choosing.
    CSettingsAccess settings;
    std::u16string provider;
    if (FAILED(settings.GetString(u"WMB\\kx\\Urls", u"AuthenticationURL", provider)) ||
        provider.empty()) {
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    // The fixed path directly after the provider is part of the comparison, so a longer host name
    // that merely begins like the provider's does not match.
    const std::u16string allowed = provider + u"/sso/idp/OPENID?";
    if (url.compare(0, allowed.size(), allowed) != 0) {
        TraceError(kTrace, u"Sign-in handle: a URL outside the provider was refused");
        return KXSVC_E_DENIED;
    }
    std::u16string document;
    int32_t httpStatus = 0;
    GetOpenIdHandleRequest fetch(url, &document, &httpStatus);
    const int32_t result = fetch.ExecuteWithRetry();
    if (result != 0) {
        TraceError(kTrace, u"Sign-in handle: the fetch failed: %d (HTTP %d)", result, httpStatus);
        // Only a negative number reads as a failure in an HRESULT. A positive result would look
        // like success to the sender, so it becomes E_FAIL.
        return result < 0 ? HRESULT(result) : E_FAIL;
    }
    CVorPtr<IVorString> value;
    // The fetched document goes into the request under kKeyPath, and the request is handed back as
    // the reply.
    if (!NS_TARVO_UTILS::CreateStringValue(document.c_str(), &value) ||
        !data->SetObject(kKeyPath, value)) {
        return E_OUTOFMEMORY;
    }
    return HandBack(data, reply);
}

HRESULT CKXSvcPlugin::CmdServiceRestart(IVorIpcPeer* peer, IVorBase*, IVorBase**) {
    if (!IsPrivilegedPeer(peer)) {
        // A null peer counts as privileged, so there is a peer to name here.
        TraceError(kTrace, u"Restart refused for uid %u", peer->GetUid());
        return KXSVC_E_DENIED;
    }
    char self[4096];
    // readlink writes no terminator; one byte of the buffer is held back so that it can be added
    // below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return E_FAIL;
    }
    self[length] = 0;
    const std::string program = self;
    // Keeps the last slash: "/opt/x/svc" gives "/opt/x/", to which the installer's name is
    // appended.
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    const WCHAR* name = nullptr;
    vxLib::CVorPtr<IVorServiceHost> host = CopyMembers().host;
    if (!host) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = host->GetServiceName(&name);
    if (FAILED(hr) || !name || !*name) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The quotes keep the installer's path and the service's name whole when LaunchProcess splits
    // the line. For "/opt/x/svc" and a service called "kx" the arguments are /opt/x/svc, /r, /m,
    // /opt/x/kxinstall, /SERVICERESTART and kx.
    const std::u16string line =
        Utf8ToUtf16(program + " /r /m \"" + folder + "kxinstall\"").value_or(u"") +
        u" /SERVICERESTART \"" + name + u"\"";
    return LaunchProcess(nullptr, line.c_str());
}

HRESULT CKXSvcPlugin::LaunchProcess(const WCHAR* program, const WCHAR* arguments) {
    if (!arguments) {
        return E_INVALIDARG;
    }
    std::u16string line = arguments;
    if (program) {
        std::u16string quoted = program;
        // A program path with a blank must be quoted, or the split below would cut it into several
        // arguments. Without a program, the first word of the arguments is what gets started.
        if (quoted.find(u' ') != std::u16string::npos) {
            quoted = u"\"" + quoted + u"\"";
        }
        line = quoted + u" " + line;
    }
    TraceInfo(kTrace, u"Starting %s", line.c_str());
    // A line that cannot be converted becomes empty, yields no arguments and is refused below like
    // an empty one.
    std::vector<std::string> args = SplitCommandLine(Utf16ToUtf8(line).value_or(""));
    if (args.empty()) {
        return E_INVALIDARG;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // The pointers lead into the strings of args, so args must not be changed or destroyed
        // before the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No shell and no PATH search are involved: argv[0] has to be a usable path. posix_spawn
    // returns its error number directly, without setting errno.
    const int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    }
    // Not waited for; reaped without blocking so that no zombie stays.
    waitpid(pid, nullptr, WNOHANG);
    return S_OK;
}

// --- The table ------------------------------------------------------------------------

namespace {
// The position in this array is what ties an id to its handler: the table below refers to it by
// index, so moving an id here without its row would send that command to another handler.
constexpr GUID kRowIds[kServerCommandCount] = {
    MakeGuid("{7934DD95-B43C-408F-81D9-89B74CAA7C8B}"),
    MakeGuid("{35EA9887-38E7-4177-A0AC-21FC269416D1}"),
    MakeGuid("{241296F2-ABB0-49E3-AA10-EE9C20B36775}"),
    MakeGuid("{616FF44D-A206-4713-9603-5F1B1A388A6C}"),
    MakeGuid("{4F8F2593-DBC3-42F9-84BB-8340E0634DCF}"),
    MakeGuid("{6C7DB46B-188F-431B-A027-3CDBE4EC15AE}"),
    MakeGuid("{4A005749-EA72-477C-B8A0-487C003E7319}"),
    MakeGuid("{9E0B72EE-A530-429C-8305-6F9E8D8D87C0}"),
    MakeGuid("{2A06DE6F-C5E8-4664-BE79-A52CBAE4F426}"),
    MakeGuid("{7A9D51E5-5ED2-43C9-9986-8D9FD061345F}"),
    MakeGuid("{AB86D45B-627D-46C8-8C8C-34625877D985}"),
    MakeGuid("{6359735A-8429-487F-973E-B67369F47B34}"),
    MakeGuid("{32965BC1-E0AF-47B3-B4A1-7FA925D7CFCB}"),
    MakeGuid("{EE05B5A6-BC2A-43B3-88AA-8416B71A6A39}"),
    MakeGuid("{58949359-9C75-4288-9223-A39750408461}"),
    MakeGuid("{C7B73494-3B5C-4A80-9DDF-2151C447C965}"),
    MakeGuid("{1667B1A9-3D43-47DF-A5CA-0EF9A2CCEAA7}"),
    MakeGuid("{22FD4BD3-6C70-4378-9B39-8C3EBC6E5783}"),
    MakeGuid("{23D2B57F-A163-4E22-B13B-E47CD430FB27}"),
    MakeGuid("{7BD01917-BB50-4396-853D-79A9AAE45444}"),
    MakeGuid("{1C9BE364-B005-4C9A-B18B-E583EF272742}"),
    MakeGuid("{5513ABE3-C082-47FF-A10A-735EAC8158DB}"),
    MakeGuid("{AB7A32BD-A467-4016-A0FA-FCA1CD5DB8A2}"),
    MakeGuid("{2AE4DAEA-0CED-4597-8AAE-09940E3E0CD3}"),
    MakeGuid("{B8E2670F-A7BA-4B71-88D2-32B58667406E}"),
    MakeGuid("{6F02DB45-CC41-4982-8910-7A7F9031E3A9}"),
    MakeGuid("{7CD34B87-E3B7-417E-88FC-3D8485E0367E}"),
    MakeGuid("{F1869F8E-BAE4-435C-AB7E-3F5DBDE52366}"),
    MakeGuid("{8E48A117-1CEC-48B7-97C8-EDD2ADD9C75F}"),
    MakeGuid("{0A5F1FB2-CC31-4BAC-B0CC-71FAFF65B38F}"),
    MakeGuid("{F355DFDB-02A8-46BC-9E49-FBB19FFB2AA4}"),
    MakeGuid("{E37FA9A6-DD3A-4F63-A171-EA08C8589928}"),
};
}  // namespace

// Each row keeps a pointer to its id, not a copy, so the id array has to last as long as the
// table. Too many rows do not compile, but a missing one would go unnoticed and leave null
// pointers at the end; the count, the ids and the rows must therefore change together.
const ServerCommandRow kServerCommands[kServerCommandCount] = {
    {&kRowIds[0], &CKXSvcPlugin::CmdBind},
    {&kRowIds[1], &CKXSvcPlugin::CmdReauthenticate},
    {&kRowIds[2], &CKXSvcPlugin::CmdSignOut},
    {&kRowIds[3], &CKXSvcPlugin::CmdUpdateEndpoint},
    {&kRowIds[4], &CKXSvcPlugin::CmdFileCreated},
    {&kRowIds[5], &CKXSvcPlugin::CmdFolderCreated},
    {&kRowIds[6], &CKXSvcPlugin::CmdFileDeleted},
    {&kRowIds[7], &CKXSvcPlugin::CmdFolderDeleted},
    {&kRowIds[8], &CKXSvcPlugin::CmdFileRenamed},
    {&kRowIds[9], &CKXSvcPlugin::CmdFolderRenamed},
    {&kRowIds[10], &CKXSvcPlugin::CmdFileMoved},
    {&kRowIds[11], &CKXSvcPlugin::CmdFolderMoved},
    {&kRowIds[12], &CKXSvcPlugin::CmdFileUpdated},
    {&kRowIds[13], &CKXSvcPlugin::CmdRefreshVaults},
    {&kRowIds[14], &CKXSvcPlugin::CmdRemoveAccount},
    {&kRowIds[15], &CKXSvcPlugin::CmdDeleteAccountData},
    {&kRowIds[16], &CKXSvcPlugin::CmdMoveSyncFolder},
    {&kRowIds[17], &CKXSvcPlugin::CmdStopVault},
    {&kRowIds[18], &CKXSvcPlugin::CmdFolderRequest},
    {&kRowIds[19], &CKXSvcPlugin::CmdShareLink},
    {&kRowIds[20], &CKXSvcPlugin::CmdUploadDiagnostics},
    {&kRowIds[21], &CKXSvcPlugin::CmdStartSsoRetry},
    {&kRowIds[22], &CKXSvcPlugin::CmdCancelSsoRetry},
    {&kRowIds[23], &CKXSvcPlugin::CmdRebindService},
    {&kRowIds[24], &CKXSvcPlugin::CmdMoveFolders},
    {&kRowIds[25], &CKXSvcPlugin::CmdSanityJobStart},
    {&kRowIds[26], &CKXSvcPlugin::CmdSanityJobEnd},
    {&kRowIds[27], &CKXSvcPlugin::CmdRunFullSync},
    {&kRowIds[28], &CKXSvcPlugin::CmdGetOpenIdHandle},
    {&kRowIds[29], &CKXSvcPlugin::CmdLogin},
    {&kRowIds[30], &CKXSvcPlugin::CmdPersonalVault},
    {&kRowIds[31], &CKXSvcPlugin::CmdServiceRestart},
};
