// Small helpers the session plug-in's parts share: reading a text of a data
// object, and a global-event sink that calls a function.
#pragma once

#include <functional>
#include <string>

#include "include/DataObjectHelpers.h"
#include "include/VorBaseImpl.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorGlobalEvents.h"

#pragma GCC visibility push(hidden)

// The main window, and the object that finds and shows it.
inline constexpr GUID kMainWindowObjectId = MakeGuid("{A433081F-DF20-454D-9F79-3CC88C6D3368}");
inline constexpr GUID kShowMainWindowObjectId = MakeGuid("{F9771EDD-37DD-466A-9F3A-08301109C9B9}");

// False, out untouched, when the key holds no text.
inline bool ReadDataText(IVorDataObject* data, DWORD key, std::u16string& out) {
    CWideText text;
    if (!data || FAILED(DataObjectGetString(data, key, text, E_FAIL)) || !text) {
        return false;
    }
    out = text.get();
    return true;
}

// The event module holds the sink; the function keeps a plain pointer to its
// owner, which takes the subscription back before it goes.
class CEventSink final : public IVorGlobalEventSink, public IVorBaseImpl {
public:
    using Handler = std::function<void(IVorDataObject*)>;
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventSink;
        return AnswerQuery(out, known ? static_cast<IVorGlobalEventSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnEvent(REFGUID, uint32_t, IVorDataObject* data) override {
        if (data && m_handler) {
            m_handler(data);
        }
        return S_OK;
    }
    void Bind(Handler handler) { m_handler = std::move(handler); }

private:
    Handler m_handler;
};

// The settings manager holds the sink; the function keeps a plain pointer to
// its owner, which unsubscribes before it goes.
class CSettingsChangeSink final : public ISettingsChangeCallback, public IVorBaseImpl {
public:
    using Handler = std::function<void(const WCHAR*)>;
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
        return AnswerQuery(out, known ? static_cast<ISettingsChangeCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override {
        if (m_handler) {
            m_handler(keyPath);
        }
        return S_OK;
    }
    void Bind(Handler handler) { m_handler = std::move(handler); }

private:
    Handler m_handler;
};

#pragma GCC visibility pop
