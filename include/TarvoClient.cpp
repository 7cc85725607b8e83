/*
 * Sends single commands to the plug-in that runs in a user's session, over a named IPC channel. A
 * client is made by CreateTarvoClient and stays unconnected until SendToPlugin finds no channel
 * and calls Connect, which first gets an IPC object through AcquireIpc and then opens the channel
 * whose name ChannelNameFor builds. IPC object and channel are kept for later sends and given up
 * in the destructor. The source of the IPC object is shared by the clients of the module, while
 * the rest of the state belongs to one client and has no lock.
 */
#include "include/TarvoClient.h"

#include <atomic>

#include "include/CatchConvention.h"
#include "include/Preamble.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Session.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("TarvoClient");
constexpr const WCHAR* kSourceFile = u"..\\include\\TarvoClient";

// Atomic because it may be set while a client reads it; null selects the runtime module.
std::atomic<CTarvoClient::IpcSource> g_ipcSource{nullptr};

// One error occurrence at a failing site; the report's own result does not
// matter to the caller.
void ReportOccurrence(const void* site, HRESULT code) {
    vxLib::CErrorReport report;
    report.Report(site, code, 1);
}

}  // namespace

CTarvoClient::~CTarvoClient() {
    if (m_channel) {
        HRESULT hr = m_channel->Close();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Disconnect failed: 0x%08X", uint32_t(hr));
            void* site = nullptr;
            GetCallerAddress(&site);
            ReportOccurrence(site, hr);
        }
    }
    // The order matters: channel, then IPC object, then the module, since objects created from a
    // module must be gone before its code is unloaded.
    m_channel.Release();
    m_ipc.Release();
    m_ipcLoader.Unload();
}

HRESULT CTarvoClient::QueryInterface(REFIID, void** out) {
    return AnswerQuery(out, nullptr);
}

void CTarvoClient::SetIpcSource(IpcSource source) {
    g_ipcSource = source;
}

// Session 3 gives TARVOPLUGINCHANNEL3; session 0 with console session 1 gives TARVOPLUGINCHANNEL1.
std::u16string CTarvoClient::ChannelNameFor(DWORD sessionId) {
    if (sessionId == 0) {
        sessionId = WTSGetActiveConsoleSessionId();
    }
    return FormatW(u"%s%u", kTarvoPluginChannelPrefix, sessionId);
}

HRESULT CTarvoClient::AcquireIpc() {
    IVorIpc* ipc = nullptr;
    HRESULT hr = S_OK;
    // The source is read once, so the pointer tested is the pointer called.
    if (IpcSource source = g_ipcSource) {
        hr = source(&ipc);
    } else {
        if (!m_ipcLoader.IsLoaded()) {
            hr = m_ipcLoader.LoadFromRuntimeFolder(kRuntimeModuleIpc);
        }
        if (SUCCEEDED(hr)) {
            hr =
                m_ipcLoader.CreateObject(CLSID_VorIpc, IID_IVorIpc, reinterpret_cast<void**>(&ipc));
        }
    }
    if (SUCCEEDED(hr) && !ipc) {
        hr = E_POINTER;  // success without an object is no IPC object
    }
    if (FAILED(hr)) {
        if (ipc) {
            ipc->Release();
        }
        return hr;
    }
    // Attach takes over the reference received, so no AddRef or Release is due here.
    m_ipc.Attach(ipc);
    return S_OK;
}

HRESULT CTarvoClient::Connect() {
    if (!m_ipc) {
        HRESULT hr = AcquireIpc();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Connect: no IPC object: 0x%08X", uint32_t(hr));
            void* site = nullptr;
            GetCallerAddress(&site);
            ReportOccurrence(site, 0);
            return hr;
        }
    }
    // An IPC object survives a failed channel open, so a second call retries just the channel.
    if (m_channel) {
        return S_OK;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // The service runs in session 0 and addresses the console's plug-in.
        const DWORD session = vxplat::SessionIdOfProcess(GetCurrentProcessId()).value_or(0);
        const std::u16string name = ChannelNameFor(session);
        TraceInfo(kTrace, u"Connect: %s", name.c_str());
        IVorIpcChannel* channel = nullptr;
        HRESULT hr = m_ipc->Connect(name.c_str(), &channel);
        if (SUCCEEDED(hr) && !channel) {
            hr = E_POINTER;
        }
        if (FAILED(hr)) {
            if (channel) {
                channel->Release();
            }
            TraceError(kTrace, u"Connect(%s) failed: 0x%08X", name.c_str(), uint32_t(hr));
            void* site = nullptr;
            GetCallerAddress(&site);
            ReportOccurrence(site, hr);
            return hr;
        }
        m_channel.Attach(channel);
        return hr;
    });
}

HRESULT CTarvoClient::SendToPlugin(REFGUID commandId, IVorDataObject* request,
                                   vxLib::CVorPtr<IVorDataObject>& reply) {
    if (!m_ipc || !m_channel) {
        HRESULT hr = Connect();
        if (FAILED(hr)) {
            TraceError(kTrace, u"SendToPlugin: not connected: 0x%08X", uint32_t(hr));
            return hr;
        }
    }
    vxLib::CVorPtr<IVorBase> answer;
    HRESULT hr = m_channel->Send(commandId, request, &answer);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SendToPlugin: send failed: 0x%08X", uint32_t(hr));
        void* site = nullptr;
        GetCallerAddress(&site);
        ReportOccurrence(site, hr);
        return hr;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    // An answer without the data object interface still counts as sent; reply then keeps its old
    // object.
    if (answer && vxLib::QueryInto(answer.Get(), IID_IVorDataObject, data)) {
        reply = std::move(data);
    }
    return hr;
}

bool CreateTarvoClient(vxLib::CVorPtr<CTarvoClient>& holder, IVorObjectOwner* owner) {
    holder.Release();
    CTarvoClient* client = new (std::nothrow) CTarvoClient();
    if (!client) {
        return false;
    }
    // This reference keeps the client alive through FinalConstruct; on failure it is given back,
    // on success holder takes it over.
    client->InternalAddRef();
    if (FAILED(client->FinalConstruct())) {
        client->InternalRelease();
        return false;
    }
    if (owner) {
        client->AttachOwner(owner);  // a refused hold leaves the client without owner
    }
    holder.Attach(client);
    return true;
}
