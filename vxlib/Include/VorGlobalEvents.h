// Global events of the runtime's module vxGEvt.dll: raised in one process,
// delivered to the subscribers of the event id in every process, stamped by
// the broker with the raiser's uid and SID.
#pragma once

#include "vxlib/Include/VorValueCollection.h"

inline constexpr CLSID CLSID_VorGlobalEvents = MakeGuid("{852D6D25-4C8D-485F-9D2B-9E578F2FB319}");
inline constexpr IID IID_IVorGlobalEventManager =
    MakeGuid("{9E28EDF3-392D-4EB6-B0D6-D0D99361105F}");
inline constexpr IID IID_IVorGlobalEvent = MakeGuid("{6C1F3A52-8E4B-4D7A-B1C9-2F5E8D3A7B61}");
inline constexpr IID IID_IVorGlobalEventSink = MakeGuid("{6C1F3A53-8E4B-4D7A-B1C9-2F5E8D3A7B61}");

// The time a synchronous raise waits for delivery.
inline constexpr DWORD kGlobalEventSyncTimeoutMs = 5000;
// An asynchronous raise the broker refused: its delivery queue is full
// (HRESULT_FROM_WIN32(ERROR_BUSY)).
inline constexpr HRESULT VORGEVT_E_BUSY = HRESULT(0x800700AAu);
// Keys the broker writes into every delivered data object (a raiser's own
// values under them are replaced): the raiser's uid and SID text.
inline constexpr DWORD kGlobalEventRaiserUidKey = 0xFFFF0001u;
inline constexpr DWORD kGlobalEventRaiserSidKey = 0xFFFF0002u;

struct IVorGlobalEvent : IVorBase {
    virtual HRESULT GetId(GUID* id) = 0;
    virtual uint32_t GetNumber() = 0;
    // The event's data object, with one reference.
    virtual HRESULT GetData(IVorDataObject** data) = 0;
};

// Called on the delivery thread of a subscribed process.
struct IVorGlobalEventSink : IVorBase {
    virtual HRESULT OnEvent(REFGUID eventId, uint32_t number, IVorDataObject* data) = 0;
};

struct IVorGlobalEventManager : IVorBase {
    virtual HRESULT CreateEvent(REFGUID eventId, uint32_t number, IVorDataObject* data,
                                IVorGlobalEvent** event) = 0;
    // Returns once every subscriber's sink has run, or VORIPC_E_TIMEOUT.
    virtual HRESULT RaiseSync(IVorGlobalEvent* event, DWORD timeoutMs) = 0;
    // Returns once the broker has the event.
    virtual HRESULT RaiseAsync(IVorGlobalEvent* event) = 0;
    virtual HRESULT Subscribe(REFGUID eventId, DWORD flags, IVorGlobalEventSink* sink) = 0;
    virtual HRESULT Unsubscribe(REFGUID eventId, IVorGlobalEventSink* sink) = 0;
    virtual HRESULT UnsubscribeAll() = 0;
};
