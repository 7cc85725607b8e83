// The data-store platform's object ids and the interfaces of its objects
// that other modules reach (Hoardlet.dll).
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_NodeBankServicePlugin =
    MakeGuid("{A3386E26-46D7-44ED-9122-4CA5730E3710}");
inline constexpr CLSID CLSID_NodeBankMgr = MakeGuid("{C4326A7F-3355-4954-9C26-B5E973A5720E}");
inline constexpr CLSID CLSID_NodeBankMgrClient = MakeGuid("{D3530182-B44B-405F-9D0D-17C144F35779}");
inline constexpr CLSID CLSID_Node = MakeGuid("{8EFFDCDE-05C6-4F38-9CC1-B3E9A393276D}");
inline constexpr CLSID CLSID_NodeValue = MakeGuid("{0A57171D-E0CF-4E93-8EFE-78A12AD14F92}");
inline constexpr CLSID CLSID_ChangeInfo = MakeGuid("{7355522C-9652-4FB5-935B-3A50DE1C81C5}");
inline constexpr CLSID CLSID_EnumNodes = MakeGuid("{3182B1E2-09DE-4D0C-A40F-87E676F3A639}");
inline constexpr CLSID CLSID_SmallConstObject = MakeGuid("{6A29D337-6495-47EA-8F77-5B792918E705}");
inline constexpr CLSID CLSID_ObjectLoaderForwarder =
    MakeGuid("{9833EC62-73DB-4B51-8EBD-A5095104BC2F}");

inline constexpr IID IID_INodeReserved = MakeGuid("{FCE40F45-C37D-4CAE-BA6F-94CFC4DE948F}");

// The reserved slots of a node: six operations that are not implemented.
struct INodeReserved : IVorBase {
    virtual HRESULT Reserved1(void* a, void* b) = 0;
    virtual HRESULT Reserved2(void* a, void* b) = 0;
    virtual HRESULT Reserved3(void* a, void* b) = 0;
    virtual HRESULT Reserved4(void* a, void* b) = 0;
    virtual HRESULT Reserved5(void* a, void* b) = 0;
    virtual HRESULT Reserved6(void* a, void* b) = 0;
};
