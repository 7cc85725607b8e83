/*
 * Reports drops and moves that concern a vault through m_client, without changing the operation
 * itself. Initialize handles a drop and passes each file to ReportDrop, which reports only files
 * that stay within one vault. CopyCallback handles a move the shell is about to make and chooses
 * the command by where the source lies. Both create the client on first use, look up vaults with
 * FindVault and end in Send.
 */
#include "shell/dragdrop/Shellpane.h"

#include <new>
#include <vector>

#include "include/Preamble.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "shell/common/ShellVaults.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("ShellpaneImpl");

constexpr DWORD kVaultKey = 2;
constexpr DWORD kOldPathKey = 5;
constexpr DWORD kNewPathKey = 6;

void ReportFailure() {
    void* site = nullptr;
    GetCallerAddress(&site);
    vxLib::CErrorReport report;
    report.Report(site, E_FAIL, 1);
}

// A path without a backslash is returned whole; "C:\A\f.txt" gives "f.txt".
std::u16string FileNameOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ShellpaneImpl::ShellpaneImpl() : m_userSid(ShellUserSid()) {}

HRESULT ShellpaneImpl::Create(REFIID iid, void** out) {
    return CreateShellInstance<ShellpaneImpl>(iid, out);
}

HRESULT ShellpaneImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    // IUnknown is answered through one fixed base, because COM compares these pointers to tell
    // whether two interfaces belong to the same object.
    if (iid == IID_IUnknown || iid == IID_IContextMenu) {
        *out = static_cast<IContextMenu*>(this);
    } else if (iid == IID_ICopyHookW) {
        *out = static_cast<ICopyHookW*>(this);
    } else if (iid == IID_IShellExtInit) {
        *out = static_cast<IShellExtInit*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The vaults are listed anew on each call. A failed listing and a path outside every vault both
// give an empty id, so callers treat the two alike.
std::u16string ShellpaneImpl::FindVault(const std::u16string& path) {
    std::vector<ShellVault> vaults;
    if (FAILED(ListUserVaults(m_userSid, vaults))) {
        return {};
    }
    const ShellVault* vault = FindVaultOf(vaults, path);
    return vault ? vault->vault : std::u16string();
}

// m_client must be set before this is called; both callers see to that. They also ignore the
// result, so the trace is what remains of a failure.
HRESULT ShellpaneImpl::Send(REFGUID command, const std::u16string& vault,
                            const std::u16string& oldPath, const std::u16string& newPath) {
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request || !request->SetStringW(kVaultKey, vault.c_str()) ||
        !request->SetStringW(kOldPathKey, oldPath.c_str()) ||
        !request->SetStringW(kNewPathKey, newPath.c_str())) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = m_client->SendToPlugin(command, request, reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"report %s failed: 0x%08X", GuidToString(command).c_str(),
                   uint32_t(hr));
    }
    return hr;
}

void ShellpaneImpl::ReportDrop(const std::u16string& oldPath, const std::u16string& targetFolder) {
    const std::u16string targetVault = FindVault(targetFolder);
    const std::u16string sourceVault = FindVault(oldPath);
    // Both ends must lie in the same vault; a drop that crosses a vault's border is not reported
    // here.
    if (targetVault.empty() || sourceVault.empty() || !EqualsNoCase(targetVault, sourceVault)) {
        return;
    }
    std::u16string folder = targetFolder;
    // Stripped so that exactly one backslash joins the parts: C:\V\a\f.txt dropped on "C:\V\"
    // gives C:\V\f.txt.
    while (!folder.empty() && folder.back() == u'\\') {
        folder.pop_back();
    }
    const std::u16string newPath = folder + u"\\" + FileNameOf(oldPath);
    // A file dropped on the folder it is already in has not changed its path.
    if (EqualsNoCase(newPath, oldPath)) {
        return;
    }
    if (!m_client) {
        ReportFailure();
        return;
    }
    Send(kCmdFileDropped, targetVault, oldPath, newPath);
}

HRESULT ShellpaneImpl::Initialize(const ShellItemIdList* folder, IShellDropFiles* data, HKEY) {
    if (!folder || !folder->path || !*folder->path) {
        return E_FAIL;
    }
    UINT count = 0;
    if (!data || FAILED(data->GetFileCount(&count))) {
        return E_INVALIDARG;
    }
    try {
        const std::u16string target = folder->path;
        for (UINT i = 0; i < count; ++i) {
            WCHAR name[MAX_PATH] = {};
            if (FAILED(data->GetFileName(i, name, MAX_PATH))) {
                continue;
            }
            const DWORD attributes = GetFileAttributesW(name);
            // Folders are left out. A name whose attributes cannot be read is not taken for a
            // folder and is still reported.
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                continue;
            }
            // Created at the first file, so a drop of folders alone never needs a client.
            if (!m_client && !CreateTarvoClient(m_client)) {
                return E_OUTOFMEMORY;
            }
            ReportDrop(name, target);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

UINT ShellpaneImpl::CopyCallback(HWND, UINT operation, UINT, const WCHAR* source, DWORD,
                                 const WCHAR* destination, DWORD) {
    // IDYES lets the shell go on. Every path returns it, since this hook only observes and must
    // not block the user's operation.
    if (operation != FO_MOVE || !source || !destination) {
        return IDYES;
    }
    try {
        if (!m_client && !CreateTarvoClient(m_client)) {
            ReportFailure();
            return IDYES;
        }
        const std::u16string destinationVault = FindVault(destination);
        // A move to a place outside every vault ends here, so moving something out of a vault
        // sends nothing.
        if (destinationVault.empty()) {
            return IDYES;
        }
        const std::u16string sourceVault = FindVault(source);
        const bool inside = !sourceVault.empty() && EqualsNoCase(sourceVault, destinationVault);
        // The vault sent is the destination's in both cases. A source in a different vault counts
        // as moved into this one, just like a source outside all vaults.
        Send(inside ? kCmdMovedInsideVault : kCmdMovedIntoVault, destinationVault, source,
             destination);
    } catch (const std::exception&) {
        // The exception is stopped here so that it does not reach the shell that called the hook.
        TraceError(kTrace, u"CopyCallback failed");
    }
    return IDYES;
}
