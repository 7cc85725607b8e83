/*
 * Answers requests for numbered elements, either by building the product element from two registry
 * strings or by asking a provider object that another module supplies. GetElementsWithCancel polls
 * the cancel event and passes on to GetElements, which refreshes the registrations from the
 * settings store and then resolves the ids one by one. One map leads from an id to a module path,
 * and a second keeps one provider object per path for later requests. A product element has to be
 * initialized before it is handed out; from then on it shares its values with whoever asks and
 * keeps a counted list of clients.
 */
#include "service/core/ElementProvider.h"

#include <new>
#include <vector>

#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "platform/handles/Handles.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("ElementProvider");

// The scheme's codes the module's result table maps: no product key or value,
// and a value that could not be stored.
constexpr HRESULT kNoProductValue = HRESULT(0x80010300u);
constexpr HRESULT kValueNotStored = HRESULT(0x80010201u);
// An empty list of registrations (ERROR_NO_DATA), an id nobody provides
// (ERROR_NOT_FOUND) and a provider path that cannot be expanded.
constexpr HRESULT kNoRegistrations = HRESULT(0x800700E8u);
constexpr HRESULT kNotRegistered = HRESULT(0x80070490u);
constexpr HRESULT kBadProviderPath = HRESULT(0x8007000Du);
// The flags every provider module is loaded with.
constexpr DWORD kProviderLoadFlags = 3;

// A string value of an open machine key; false when absent or not text.
bool ReadKeyString(HKEY key, const WCHAR* name, std::u16string& out) {
    DWORD type = 0;
    DWORD sizeBytes = 0;
    // This first call asks for the type and the size alone. The size is in bytes, so it is divided
    // by the character size before the buffer is made.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &sizeBytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    std::u16string text(sizeBytes / sizeof(WCHAR), u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &sizeBytes) != ERROR_SUCCESS) {
        return false;
    }
    // The second call sets sizeBytes to what was really written. Registry text may or may not
    // carry its terminator: "AB" stored in 6 bytes gives 3 characters, and the loop below trims
    // them to 2.
    text.resize(sizeBytes / sizeof(WCHAR));
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    out = std::move(text);
    // An empty value counts as missing, so the caller treats it like an absent one.
    return !out.empty();
}

bool IsGivenHandle(HANDLE event) {
    return event != nullptr && event != INVALID_HANDLE_VALUE;
}

}  // namespace

// --- CProductElement ------------------------------------------------------------

CProductElement::~CProductElement() {
    // Clients that did not unregister still have a reference here, which must be given back. The
    // lock is not taken: the element goes away with its last reference, when no caller should be
    // inside it.
    for (auto& [client, cookie] : m_clients) {
        client->Release();
    }
}

HRESULT CProductElement::QueryInterface(REFIID iid, void** out) {
    // Both ids get the same pointer, so a client that compares IVorBase pointers sees one object.
    const bool known = iid == IID_IVorBase || iid == IID_IVorElement;
    return AnswerQuery(out, known ? static_cast<IVorElement*>(this) : nullptr);
}

ULONG CProductElement::AddRef() {
    return InternalAddRef();
}
ULONG CProductElement::Release() {
    return InternalRelease();
}

HRESULT CProductElement::GetData(IVorDataObject** data) {
    if (!data) {
        return E_POINTER;
    }
    std::lock_guard guard(m_lock);
    if (!m_values) {
        return E_FAIL;
    }
    // The slot is both input and output: it must hold null or a reference the caller owns. Should
    // it already hold m_values, the Release cannot destroy that object, because the element keeps
    // a reference of its own.
    if (*data) {
        (*data)->Release();
    }
    // The caller shares the element's own object, not a copy, and owns this added reference.
    m_values->AddRef();
    *data = m_values;
    return S_OK;
}

HRESULT CProductElement::Register(IVorBase* client, DWORD cookie) {
    if (!client) {
        return E_POINTER;
    }
    try {
        std::lock_guard guard(m_lock);
        // A client already in the map keeps its first cookie and gains no second reference, so a
        // single Unregister balances any number of Register calls.
        if (m_clients.emplace(client, cookie).second) {
            client->AddRef();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CProductElement::Unregister(IVorBase* client) {
    if (!client) {
        return E_POINTER;
    }
    IVorBase* held = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto found = m_clients.find(client);
        if (found == m_clients.end()) {
            return S_OK;
        }
        held = found->first;
        m_clients.erase(found);
    }
    // Released outside the lock: this may be the client's last reference, and a destructor that
    // called back into the element would block on the non-recursive mutex.
    held->Release();
    return S_OK;
}

HRESULT CProductElement::Initialize() {
    m_values.Attach(vxLib::CreateKeyValueCollection());
    if (!m_values) {
        return E_OUTOFMEMORY;
    }
    std::u16string keyPath;
    if (FAILED(NS_TARVO_UTILS::GetProductKeyPath(keyPath)) || keyPath.empty()) {
        return kNoProductValue;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return kNoProductValue;
    }
    std::u16string productId, version;
    // The version is read only when the id was found. The key is closed before the outcome is
    // looked at, so both paths close it.
    const bool read = ReadKeyString(key, u"PRODUCTID", productId) &&
                      ReadKeyString(key, u"PRODUCTVERSION", version);
    RegCloseKey(key);
    if (!read) {
        return kNoProductValue;
    }
    std::lock_guard guard(m_lock);
    if (!m_values->SetUInt32(kProductElementKindKey, kProductElementKind) ||
        !m_values->SetStringW(kProductElementIdKey, productId.c_str()) ||
        !m_values->SetStringW(kProductElementVersionKey, version.c_str())) {
        return kValueNotStored;
    }
    return S_OK;
}

// --- CElementProvider ------------------------------------------------------------

HRESULT CElementProvider::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorElementProvider;
    return AnswerQuery(out, known ? static_cast<IVorElementProvider*>(this) : nullptr);
}

ULONG CElementProvider::AddRef() {
    return InternalAddRef();
}
ULONG CElementProvider::Release() {
    return InternalRelease();
}

HRESULT CElementProvider::GetElementsWithCancel(const uint32_t* ids, uint32_t count,
                                                IVorElement** out, DWORD, HANDLE cancelEvent) {
    // A zero timeout polls without waiting. Any answer but WAIT_TIMEOUT aborts, a failed wait as
    // well as a signalled event. The event is looked at once, before the work starts.
    if (IsGivenHandle(cancelEvent) && WaitForSingleObject(cancelEvent, 0) != WAIT_TIMEOUT) {
        return E_ABORT;
    }
    return GetElements(ids, count, out);
}

HRESULT CElementProvider::GetElements(const uint32_t* ids, uint32_t count, IVorElement** out) {
    if (!ids || !out || count == 0 || count > kMaxElementsPerRequest) {
        return E_INVALIDARG;
    }
    // Not fatal: the product element needs no registration, and paths read by earlier requests are
    // still in the map.
    if (HRESULT hr = LoadRegistrations(); FAILED(hr)) {
        TraceWarning(kTrace, u"Element registrations not read: 0x%08X", uint32_t(hr));
    }
    HRESULT result = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        // Traces the failure of the round before, hence ids[i - 1]; result starts as S_OK, so the
        // first round never gets here. One id's failure does not keep the next from being tried.
        if (FAILED(result)) {
            TraceWarning(kTrace, u"Element %u not provided: 0x%08X", ids[i - 1], uint32_t(result));
        }
        IVorElement* element = nullptr;
        // The product's id is tested first, so a registration made for the same number is never
        // consulted.
        result = ids[i] == kProductElementId ? MakeProductElement(&element)
                                             : GetRegisteredElement(ids[i], &element);
        // A slot is written only on success. A caller that wants to tell filled slots from others
        // has to clear the array first, and it owns the reference in each filled one.
        if (SUCCEEDED(result)) {
            out[i] = element;
        }
    }
    return result;
}

HRESULT CElementProvider::MakeProductElement(IVorElement** out) {
    CProductElement* element = nullptr;
    HRESULT hr = CreateModuleObject(&element);
    if (FAILED(hr)) {
        return E_OUTOFMEMORY;
    }
    hr = element->Initialize();
    if (FAILED(hr)) {
        // Creation left one reference with this method. It is dropped here on failure and passes
        // to the caller on success.
        element->Release();
        return FactoryResultToHResult(hr);
    }
    if (IVorObjectOwner* owner = GetOwner()) {
        element->AttachOwner(owner);
    }
    *out = element;
    return S_OK;
}

HRESULT CElementProvider::GetRegisteredElement(uint32_t id, IVorElement** out) {
    try {
        const auto registered = m_registrations.find(id);
        if (registered == m_registrations.end()) {
            return kNotRegistered;
        }
        const std::u16string& path = registered->second;
        // Providers are kept by path, not by id: when ids 200 and 201 are registered for the same
        // module, the first request creates the provider and the second finds it.
        auto cached = m_providers.find(path);
        if (cached == m_providers.end()) {
            CVorPtr<IVorElementProvider> provider;
            const HRESULT hr = CreateFactoryObject(
                path.c_str(), CLSID_VorElementProvider, IID_IVorElementProvider, kProviderLoadFlags,
                GetObjectManager(), reinterpret_cast<void**>(&provider));
            // A failed creation is not remembered, so the next request for the id tries the module
            // again.
            if (FAILED(hr)) {
                TraceError(kTrace, u"No element provider in %s: 0x%08X", path, uint32_t(hr));
                return FactoryResultToHResult(hr);
            }
            if (!provider) {
                return E_OUTOFMEMORY;
            }
            cached = m_providers.emplace(path, provider).first;
        }
        IVorElement* element = nullptr;
        // The provider is asked for exactly one id and gets no cancel event; its own failure code
        // is returned unchanged.
        const HRESULT hr = cached->second->GetElementsWithCancel(&id, 1, &element,
                                                                 kElementRequestTimeoutMs, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        if (!element) {
            // A provider that claims success must hand something out.
            return kNotRegistered;
        }
        *out = element;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CElementProvider::LoadRegistrations() {
    try {
        CSettingsUtils settings;
        HRESULT hr = settings.Init();
        if (FAILED(hr)) {
            return hr;
        }
        std::vector<std::u16string> groups;
        hr = settings.EnumSubKeys(kElementRegistrationKey, groups);
        if (FAILED(hr)) {
            return hr;
        }
        if (groups.empty()) {
            return kNoRegistrations;
        }
        // Registrations lie two levels down, group and then entry: entry "1" of group "A" is read
        // from the subkey "A\1". A bad group or entry is traced and skipped so that it cannot hide
        // the others.
        for (const std::u16string& group : groups) {
            if (group.empty()) {
                TraceWarning(kTrace, u"A registration group without a name");
                continue;
            }
            const std::u16string groupKey = std::u16string(kElementRegistrationKey) + u"\\" + group;
            std::vector<std::u16string> entries;
            if (FAILED(settings.EnumSubKeys(groupKey.c_str(), entries)) || entries.empty()) {
                TraceWarning(kTrace, u"Registration group %s has no entries", group);
                continue;
            }
            for (const std::u16string& entry : entries) {
                DWORD id = 0;
                std::u16string provider;
                const std::u16string entryKey = groupKey + u"\\" + entry;
                // The order matters: the key is opened before its two values are read, and the
                // first failure ends the chain.
                if (entry.empty() || FAILED(settings.OpenKey(entryKey.c_str(), false)) ||
                    FAILED(settings.GetDword(u"ID", id)) ||
                    FAILED(settings.GetString(u"Provider", provider))) {
                    TraceWarning(kTrace, u"Registration %s\\%s not read", group, entry);
                    continue;
                }
                CStringW expanded;
                if (!vxLib::ExpandPath(provider.c_str(), expanded)) {
                    TraceWarning(kTrace, u"Provider path of %s not expanded: 0x%08X", entry,
                                 uint32_t(kBadProviderPath));
                    continue;
                }
                // emplace does not overwrite, so when two entries name the same id, the first one
                // enumerated wins.
                m_registrations.emplace(uint32_t(id), std::u16string(expanded.GetString()));
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
