// The drag-and-drop handler and copy hook: tells the user-session plug-in of
// moves the file manager is about to make inside or into a vault's folder,
// so that the delete and create that follow are taken as one move. It never
// changes or blocks an operation.
#pragma once

#include <string>

#include "include/TarvoClient.h"
#include "shell/common/ShellModule.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_ShellpaneImpl = MakeGuid("{9B39E194-B6F2-49C1-93F0-115D24B73DDC}");

// The plug-in's commands (keys 2 vault id, 5 old path, 6 new path).
inline constexpr GUID kCmdFileDropped = MakeGuid("{EE5D2B6C-1DE6-4A77-8CE2-CC1B88091094}");
inline constexpr GUID kCmdMovedInsideVault = MakeGuid("{1D2D1B9E-F93A-4E56-90E0-FC837C517050}");
inline constexpr GUID kCmdMovedIntoVault = MakeGuid("{4B48DCED-BAAA-44BF-A3C8-A30EB754F6EF}");

class ShellpaneImpl final : public CShellObject,
                            public IContextMenu,
                            public ICopyHookW,
                            public IShellExtInit {
public:
    ShellpaneImpl();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    // IContextMenu: the drop menu gets nothing of ours.
    HRESULT QueryContextMenu(IShellMenu*, UINT, UINT, UINT, UINT) override { return 1; }
    HRESULT InvokeCommand(const ShellInvokeInfo*) override { return E_NOTIMPL; }
    HRESULT GetCommandString(uintptr_t, UINT, UINT*, WCHAR*, UINT) override { return E_NOTIMPL; }

    UINT CopyCallback(HWND window, UINT operation, UINT flags, const WCHAR* source,
                      DWORD sourceAttributes, const WCHAR* destination,
                      DWORD destinationAttributes) override;
    HRESULT Initialize(const ShellItemIdList* folder, IShellDropFiles* data, HKEY key) override;

    static HRESULT Create(REFIID iid, void** out);

private:
    // The vault id of the folder that holds path; empty for none.
    std::u16string FindVault(const std::u16string& path);
    void ReportDrop(const std::u16string& oldPath, const std::u16string& targetFolder);
    HRESULT Send(REFGUID command, const std::u16string& vault, const std::u16string& oldPath,
                 const std::u16string& newPath);

    std::u16string m_userSid;
    vxLib::CVorPtr<CTarvoClient> m_client;
};

#pragma GCC visibility pop
