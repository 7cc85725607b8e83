/*
 * Stands in for the file manager's menu and for the receiving end of a channel. A handler fills a
 * tree of CRecordedMenu objects, which Text flattens into lines that a test can compare.
 * CChannelRecorder registers itself for each command it is given, and Invoke then records, waits
 * while held and answers. Invoke and the test's calls meet in the received list, the answers and
 * the hold flag, which m_lock guards.
 */
#include "shell/tests/ShellHarness.h"

#include <algorithm>

#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace shelltest {

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

ULONG CRecordedMenu::Release() {
    // The count is taken once into a local, because m_refs must not be read again after the
    // delete.
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CRecordedMenu::CreateSubmenu(IShellMenu** out) {
    *out = new CRecordedMenu();
    // The new menu starts with a count of one, and that reference belongs to the caller.
    return S_OK;
}

HRESULT CRecordedMenu::InsertItem(UINT position, UINT id, const WCHAR* text, IShellMenu* submenu) {
    Item item{id, text ? text : u"", {}, {}};
    if (submenu) {
        // Menus given to this one are always of this kind.
        item.submenu = static_cast<CRecordedMenu*>(submenu);
    }
    // A position past the end appends: with two items, 9 becomes 2.
    position = std::min<UINT>(position, UINT(m_items.size()));
    m_items.insert(m_items.begin() + position, std::move(item));
    return S_OK;
}

HRESULT CRecordedMenu::SetItemBitmap(UINT position, const WCHAR* pictureFile, ULONG_PTR itemData) {
    if (position >= m_items.size()) {
        return E_INVALIDARG;
    }
    // No picture file means that the handler draws the item itself, which is recorded as drawn.
    m_items[position].bitmap = {pictureFile ? pictureFile : u"", !pictureFile, itemData};
    return S_OK;
}

std::vector<std::string> CRecordedMenu::Text(UINT firstId, int depth) const {
    std::vector<std::string> lines;
    for (const Item& item : m_items) {
        // With firstId 100, an item with id 103 at depth 1 gives "  [3] text". The signed
        // subtraction shows an id below firstId as a negative offset.
        lines.push_back(std::string(size_t(depth) * 2, ' ') + "[" +
                        std::to_string(int(item.id) - int(firstId)) + "] " + Narrow(item.text));
        if (item.submenu) {
            for (std::string& line : item.submenu->Text(firstId, depth + 1)) {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

CChannelRecorder::CChannelRecorder(const std::u16string& name, const std::vector<GUID>& commands) {
    m_ipc = ipctest::LoadIpc();
    if (!m_ipc || FAILED(m_ipc->CreateServer(name.c_str(), &m_server))) {
        return;
    }
    // Handlers are added before the start, so no command can arrive unhandled. If a step fails,
    // m_started stays false, which a test sees through Started().
    for (const GUID& command : commands) {
        if (FAILED(m_server->AddHandler(command, this))) {
            return;
        }
    }
    m_started = SUCCEEDED(m_server->Start());
}

CChannelRecorder::~CChannelRecorder() {
    // Frees a command still waiting in Invoke before the server is stopped.
    Hold(false);
    if (m_server) {
        m_server->Stop();
    }
}

void CChannelRecorder::AnswerWith(DWORD key, const std::u16string& value) {
    std::lock_guard guard(m_lock);
    m_answer.emplace_back(key, value);
}

HRESULT CChannelRecorder::Invoke(REFGUID command, IVorIpcPeer*, IVorBase* request,
                                 IVorBase** reply) {
    ReceivedCommand received{command, {}};
    vxLib::CVorPtr<IVorDataObject> data;
    if (request && vxLib::QueryInto(request, IID_IVorDataObject, data)) {
        // Only keys 0 to 15 are tried; a string under a higher key is not recorded.
        for (DWORD key = 0; key < 16; ++key) {
            WCHAR text[600] = {};
            if (data->GetStringW(key, text, sizeof(text))) {
                received.keys.push_back(std::to_string(key) + "=" + Narrow(text));
            }
        }
    }
    std::unique_lock guard(m_lock);
    // Recorded before the wait, so a test can see a held command in Received() before it is
    // answered.
    m_received.push_back(received);
    // The wait gives up m_lock, which lets Hold, Clear and Received run meanwhile.
    m_released.wait(guard, [&] { return !m_hold; });
    if (reply && !m_answer.empty()) {
        IVorDataObject* answer = vxLib::CreateKeyValueCollection();
        for (const auto& [key, value] : m_answer) {
            answer->SetStringW(key, value.c_str());
        }
        *reply = answer;
    }
    return S_OK;
}

void CChannelRecorder::Hold(bool hold) {
    std::lock_guard guard(m_lock);
    m_hold = hold;
    m_released.notify_all();
}

void CChannelRecorder::Clear() {
    std::lock_guard guard(m_lock);
    m_received.clear();
}

std::vector<ReceivedCommand> CChannelRecorder::Received() {
    std::lock_guard guard(m_lock);
    return m_received;
}

}  // namespace shelltest
