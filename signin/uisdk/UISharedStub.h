// The client side of showing a UI in the user's session: a request to the
// session's UI host to create a UI object by its object id, sent on the
// session channel; the configured ids of the main UI; the session id; and the
// IPC object from the runtime folder.
#pragma once

#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorObjectManager.h"
#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

namespace ui {

inline constexpr GUID kLaunchUICommand = MakeGuid("{7558CD7E-89F0-4C84-BCDA-ED9713E0DF91}");
inline constexpr GUID kUIRouterObjectId = MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}");
inline constexpr GUID kDefaultMainUIId = MakeGuid("{D657B738-5061-433A-9F52-C8A2A9E831DF}");
inline constexpr GUID kDefaultMainUIDocId = MakeGuid("{0B373551-AADD-451B-B1AB-A6AD72097AD5}");
inline constexpr GUID kAliasAskedId = MakeGuid("{5ABC34AE-1037-4F5D-BF93-B2B74C80B5F7}");
inline constexpr GUID kAliasObjectId = MakeGuid("{34291544-A696-48CA-A4A0-87AAB19949F6}");

// Request keys.
inline constexpr DWORD kUIRequestObjectId = 0;
inline constexpr DWORD kUIRequestElementId = 1;
inline constexpr DWORD kUIRequestRegisteredId = 2;
inline constexpr DWORD kUIRequestRegisteredObject = 3;
inline constexpr DWORD kUIRequestWaitFlags = 5;

// Names; %d is the session id.
inline constexpr const WCHAR* kSessionChannelFormat = u"{436E95FE-192E-469f-8F34-5038FBA89BF4}%d";
inline constexpr const WCHAR* kReadyMutexFormat = u"UI.IPC.Ready.{93102221-81C0-4c5c-8682-5BE4E92D8A1A}%d";
inline constexpr const WCHAR* kReadyAbortIds[2] = {u"{C452D5B5-C5CD-4146-BC22-EE6D82E3FFAB}",
                                                   u"{3B2CB3F8-B8C5-4066-BC42-3EB53797CA9E}"};
inline constexpr const WCHAR* kRetryAbortIds[2] = {u"{77D6A09B-4DA2-44a1-8AFF-C4B5C98CF9DE}",
                                                   u"{B897B678-025F-4104-8342-96F383B425A5}"};

// Sends the launch command for objectId with the request (changed in place;
// the caller's own) or a new one. 0 or the success of closing the channel
// when the host took the request; the send's failure when it did not;
// E_ABORT when an abort monitor ended a wait; the last open failure when no
// channel opened; E_FAIL without IPC object; E_OUTOFMEMORY.
HRESULT LaunchUIObject(REFGUID objectId, IVorDataObject* request = nullptr);
HRESULT LaunchUIObjectWithData(REFGUID objectId, IVorDataObject* request);
// The element through the UI router object: key 1 = elementId.
HRESULT LaunchUIElement(REFGUID elementId, IVorDataObject* request = nullptr);
HRESULT ShowUIElement(REFGUID elementId);
HRESULT ShowUIElementWithData(REFGUID elementId, IVorDataObject* request);

// 0 and the configured id, or 1 and the default; E_OUTOFMEMORY.
HRESULT GetMainUIId(GUID* out);
HRESULT GetMainUIDocId(GUID* out);
// 0 when the value "valueName" under the product key's RQD holds an id; else 1.
HRESULT ReadConfiguredUIId(GUID* out, const WCHAR* valueName);
// The 32 hex digits of an id, with the dashes at their places or none, in
// braces or not; false (nothing written) for anything else.
bool StringToGuid(const WCHAR* text, GUID* out);
DWORD GetProcessSessionId();

HRESULT CreateIpcObjectFromFile(const WCHAR* modulePath, DWORD flags, IVorObjectManager* owner,
                                IVorIpc** out);
HRESULT CreateIpcObjectFromRuntimeDir(const WCHAR* moduleName, DWORD flags,
                                      IVorObjectManager* owner, IVorIpc** out);

// The runtime's abort monitor of two ids: its handle is signalled when the
// runtime reports what the ids name (in this process, the event of that
// name is set).
class CAbortMonitor {
public:
    CAbortMonitor() = default;
    ~CAbortMonitor() { Stop(); }
    CAbortMonitor(const CAbortMonitor&) = delete;
    CAbortMonitor& operator=(const CAbortMonitor&) = delete;
    bool Start(const WCHAR* first, const WCHAR* second);
    void Stop();
    HANDLE Handle() const { return m_event; }

private:
    HANDLE m_event = nullptr;
};

namespace testing {
// Replaces the process's command line as the install-mode test reads it
// (null restores it).
void SetCommandLine(const WCHAR* commandLine);
}  // namespace testing

}  // namespace ui

#pragma GCC visibility pop
