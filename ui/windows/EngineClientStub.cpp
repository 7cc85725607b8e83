/*
 * Keeps one engine interface for the whole module, forwards the json functions to it, and sets or
 * clears states and attributes on elements. RegisterEngine must have received an engine before the
 * json functions do anything; until then they leave their outputs untouched. The forwarders read
 * the pointer without a lock, which works because it is set once and never replaced or released.
 * The element functions need only the elements they are given.
 */
#include "ui/windows/EngineClientStub.h"

#include <atomic>
#include <mutex>

#include "include/VorHTMLLoader.h"

namespace {

// The holder: the base interface only. The engine's interface, once held,
// stays for the module's life, so that a forwarder on any thread never reads
// one being let go.
class CEngineHolder final : public IVorBase {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = nullptr;
        // out is already null here, so a refused id leaves no stale pointer with the caller.
        if (iid != IID_IVorBase) {
            return VOR_E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IVorBase*>(this);
        return VOR_S_OK;
    }
    // The holder is never deleted, so the returned 2 is a fixed answer and not the count.
    ULONG AddRef() override {
        std::lock_guard guard(m_lock);
        ++m_handedOut;
        return 2;
    }
    ULONG Release() override {
        std::lock_guard guard(m_lock);
        // A Release too many does not take the count below zero.
        if (m_handedOut > 0) {
            --m_handedOut;
        }
        return 2;
    }
    void Take(IVorHtmlGlobal* global) {
        std::lock_guard guard(m_lock);
        // Tested under the lock, so that of two threads registering at once just one stores its
        // interface. The reference is taken before the store, because a forwarder may use the
        // pointer as soon as it is visible.
        if (!m_global.load() && global) {
            global->AddRef();
            m_global.store(global);
        }
    }
    // Acquire pairs with the store in Take: a thread that sees the pointer also sees what was
    // written before it.
    IVorHtmlGlobal* Global() const { return m_global.load(std::memory_order_acquire); }

private:
    std::mutex m_lock;
    long m_handedOut = 0;
    std::atomic<IVorHtmlGlobal*> m_global{nullptr};
};

// Created on first use and not deleted, so that no destructor runs at exit and late calls still
// find the holder.
CEngineHolder& Holder() {
    static CEngineHolder* holder = new CEngineHolder;
    return *holder;
}

// Reads the pointer once and uses that copy for both the test and the call. S_OK may also mean
// that no engine was there, so a caller that reads an output afterwards should set it beforehand.
template <class F>
HRESULT Forward(F&& call) {
    IVorHtmlGlobal* global = Holder().Global();
    return global ? call(global) : S_OK;
}

}  // namespace

bool RegisterEngine(IVorHtmlGlobal* global, IVorBase** holder) {
    if (!holder) {
        return false;
    }
    // The slot must start as null or as a valid reference, because an old one is released here.
    // Registering again with the same slot thus loses no reference.
    if (*holder) {
        (*holder)->Release();
        *holder = nullptr;
    }
    // A null or later global changes nothing in the holder, and the caller still gets its
    // reference and true.
    Holder().Take(global);
    return SUCCEEDED(Holder().QueryInterface(IID_IVorBase, reinterpret_cast<void**>(holder)));
}

namespace json {
// The macro contains the return, so it has to be the whole body. Capturing by reference works
// because Forward runs the lambda before the parameters go away.
#define VX_FORWARD(call) return Forward([&](IVorHtmlGlobal* g) { return g->call; })
HRESULT Init(value* v) { VX_FORWARD(Init(v)); }
HRESULT Clear(value* v) { VX_FORWARD(Clear(v)); }
HRESULT GetType(const value* v, UINT* type) { VX_FORWARD(GetType(v, type)); }
HRESULT Copy(value* target, const value* source) { VX_FORWARD(Copy(target, source)); }
HRESULT SetNull(value* v) { VX_FORWARD(SetNull(v)); }
HRESULT GetBool(const value* v, bool* out) { VX_FORWARD(GetBool(v, out)); }
HRESULT GetText(const value* v, const WCHAR** text, UINT* length) {
    VX_FORWARD(GetText(v, text, length));
}
HRESULT SetText(value* v, const WCHAR* text, UINT length, UINT unitFlag) {
    VX_FORWARD(SetText(v, text, length, unitFlag));
}
HRESULT GetNumber(const value* v, int64_t* out) { VX_FORWARD(GetNumber(v, out)); }
HRESULT SetInteger(value* v, int64_t number, UINT type, UINT reserved) {
    VX_FORWARD(SetInteger(v, number, type, reserved));
}
HRESULT GetFloat(const value* v, double* out) { VX_FORWARD(GetFloat(v, out)); }
HRESULT SetFloat(value* v, double number) { VX_FORWARD(SetFloat(v, number)); }
HRESULT GetLength(const value* v, UINT* length) { VX_FORWARD(GetLength(v, length)); }
HRESULT GetArrayItem(const value* array, UINT index, value* out) {
    VX_FORWARD(GetArrayItem(array, index, out));
}
HRESULT GetMember(const value* object, const WCHAR* name, value* out) {
    VX_FORWARD(GetMember(object, name, out));
}
HRESULT GetMemberAt(const value* object, UINT index, value* name, value* out) {
    VX_FORWARD(GetMemberAt(object, index, name, out));
}
HRESULT MakeArray(value* v) { VX_FORWARD(MakeArray(v)); }
HRESULT MakeObject(value* v) { VX_FORWARD(MakeObject(v)); }
HRESULT SetArrayItem(value* array, UINT index, const value* item) {
    VX_FORWARD(SetArrayItem(array, index, item));
}
HRESULT AppendItem(value* array, const value* item) { VX_FORWARD(AppendItem(array, item)); }
HRESULT RemoveMember(value* object, const WCHAR* name) { VX_FORWARD(RemoveMember(object, name)); }
HRESULT SetMember(value* object, const value* key, const value* member) {
    VX_FORWARD(SetMember(object, key, member));
}
HRESULT ParseUtf8(value* v, const char* text, UINT length) {
    VX_FORWARD(ParseUtf8(v, text, length));
}
HRESULT ConvertToText(value* v, UINT flags) { VX_FORWARD(ConvertToText(v, flags)); }
HRESULT ToJsonUtf8(const value* v, char* buffer, UINT* sizeBytes) {
    VX_FORWARD(ToJsonUtf8(v, buffer, sizeBytes));
}
#undef VX_FORWARD
// Written out because Forward yields an HRESULT, where S_OK is 0. Without an engine even a value
// and itself count as unequal.
bool Equals(const value* a, const value* b) {
    IVorHtmlGlobal* global = Holder().Global();
    return global ? global->Equals(a, b) : false;
}
}  // namespace json

// The presence of "hide" is what counts: showing removes the attribute, so value matters only when
// hiding.
HRESULT ShowElement(IVorHtmlElement* element, const WCHAR* value, bool show) {
    if (!element) {
        return E_POINTER;
    }
    return show ? element->RemoveAttribute(u"hide") : element->SetAttribute(u"hide", value);
}

HRESULT ShowElementInPlace(IVorHtmlElement* element, bool show, bool inPlace) {
    return ShowElement(element, inPlace ? u"hide_inplace" : u"1", show);
}

HRESULT EnableElement(IVorHtmlElement* element, bool enable, bool) {
    if (!element) {
        return E_POINTER;
    }
    // SetState takes the bits to set first and the bits to clear second; enabling therefore clears
    // DISABLED.
    return enable ? element->SetState(0, VOR_STATE_DISABLED)
                  : element->SetState(VOR_STATE_DISABLED, 0);
}

HRESULT CheckElement(IVorHtmlElement* element, bool check, bool) {
    if (!element) {
        return E_POINTER;
    }
    return check ? element->SetState(VOR_STATE_CHECKED, 0) : element->SetState(0, VOR_STATE_CHECKED);
}

HRESULT ExpandElement(IVorHtmlElement* element, bool expand, bool) {
    if (!element) {
        return E_POINTER;
    }
    // Each call sets one state and clears the opposite one together, so that the element does not
    // end up with both.
    return expand ? element->SetState(VOR_STATE_EXPANDED, VOR_STATE_COLLAPSED)
                  : element->SetState(VOR_STATE_COLLAPSED, VOR_STATE_EXPANDED);
}

HRESULT MarkVisited(IVorHtmlElement* element, bool flag, bool) {
    if (!element) {
        return E_POINTER;
    }
    return flag ? element->SetState(VOR_STATE_VISITED, 0) : element->SetState(0, VOR_STATE_VISITED);
}

// One shared bit is enough: bits 4 with mask 6 give true. A null element or a failed read counts
// as not having the state.
bool HasState(IVorHtmlElement* element, UINT mask) {
    UINT bits = 0;
    return element && SUCCEEDED(element->GetState(&bits)) && (bits & mask) != 0;
}

HRESULT FocusElement(IVorHtmlElement* root, IVorHtmlElement* element, bool) {
    if (!root || !element) {
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    IVorHtmlElement* focused = nullptr;
    if (root->SelectFirst(u":focus", &focused) == S_OK && focused) {
        hr = focused->SetState(0, VOR_STATE_FOCUS | VOR_STATE_FOCUSABLE);
        focused->Release();
    }
    // This replaces the result of clearing the old focus: the caller learns only whether the new
    // element took it.
    hr = element->SetState(VOR_STATE_FOCUS, 0);
    return hr;
}

HRESULT ActivateElement(IVorHtmlElement* root, IVorHtmlElement* element, bool activate, bool) {
    if (!root || !element) {
        return E_POINTER;
    }
    // Deactivating touches the given element alone. Activating first takes the state from the
    // element that :active finds under root.
    if (!activate) {
        return element->SetState(0, VOR_STATE_ACTIVE);
    }
    IVorHtmlElement* active = nullptr;
    if (root->SelectFirst(u":active", &active) == S_OK && active) {
        active->SetState(0, VOR_STATE_ACTIVE);
        active->Release();
    }
    return element->SetState(VOR_STATE_ACTIVE, 0);
}

bool IsDirect2DAvailable() {
    return IsDirect2DUsable();
}
