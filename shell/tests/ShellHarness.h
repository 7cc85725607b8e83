// The shell harness: plays a file manager's side of the extensions. It hands
// a selection or a drop over as file names, records the menu a handler
// builds, and serves the two channels the extensions report to (the
// plug-in's and the service's), recording each command with its keys.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types/Guid.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "shell/common/ShellFileList.h"
#include "vxlib/Include/ShellExtension.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace shelltest {

std::string Narrow(const std::u16string& text);

using CDropFiles = CShellFileList;

// A menu as items; Text() shows it as "[offset] text" lines, a submenu's
// items indented below their parent, offsets counted from firstId.
class CRecordedMenu final : public IShellMenu {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT CreateSubmenu(IShellMenu** out) override;
    HRESULT InsertItem(UINT position, UINT id, const WCHAR* text, IShellMenu* submenu) override;
    UINT GetItemCount() override { return UINT(m_items.size()); }
    HRESULT SetItemBitmap(UINT position, const WCHAR* pictureFile, ULONG_PTR itemData) override;

    std::vector<std::string> Text(UINT firstId, int depth = 0) const;
    // The picture an item was given, and whether the handler draws it.
    struct Bitmap {
        std::u16string pictureFile;
        bool drawn = false;
        ULONG_PTR itemData = 0;
    };
    Bitmap BitmapOf(UINT position) const {
        return position < m_items.size() ? m_items[position].bitmap : Bitmap{};
    }

private:
    struct Item {
        UINT id;
        std::u16string text;
        vxLib::CVorPtr<CRecordedMenu> submenu;
        Bitmap bitmap;
    };
    std::atomic<ULONG> m_refs{1};
    std::vector<Item> m_items;
};

// One command a channel received: its id and its string keys as "k=v".
struct ReceivedCommand {
    GUID command;
    std::vector<std::string> keys;
};

// A server channel of that name answering every command it is told of with
// reply (or none), recording what it received.
class CChannelRecorder final : public IVorCommandCallback {
public:
    CChannelRecorder(const std::u16string& name, const std::vector<GUID>& commands);
    ~CChannelRecorder();
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Invoke(REFGUID command, IVorIpcPeer*, IVorBase* request, IVorBase** reply) override;

    bool Started() const { return m_started; }
    // Sets string values on every reply.
    void AnswerWith(DWORD key, const std::u16string& value);
    std::vector<ReceivedCommand> Received();
    void Clear();
    // While held, a command waits before it is answered.
    void Hold(bool hold);

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_hold = false;
    std::vector<ReceivedCommand> m_received;
    std::vector<std::pair<DWORD, std::u16string>> m_answer;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcServer> m_server;
    bool m_started = false;
};

}  // namespace shelltest

#pragma GCC visibility pop
