/*
 * Delivers node change records to registered watchers, which can veto a change beforehand or hear
 * of it afterwards. The Post methods build a record and pass it to Notify, which has two routes:
 * TimingBefore records other than NodeSync are dispatched on the caller's thread, so that the
 * verdict can be returned, and the rest are queued for one worker thread. Dispatch walks the
 * watcher slots by index and calls the watchers with no lock held. m_lockItems guards the slots
 * and cookies, m_lockQueue the queue and its stop and busy flags.
 */
#include "nodestore/Common/NotificationMgr.h"

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NotificationMgr");
    return source;
}

// Text that cannot be converted becomes an empty string. Filters and paths both pass through here,
// so UTF-8 is matched against UTF-8; "/" does not occur inside a multi-byte sequence, which keeps
// "[^/]*" within one component.
std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or(std::string());
}

}  // namespace

// Created on first use and not deleted, so the destructor does not run for it at exit; a call to
// Stop is what ends its worker.
CNotificationMgr& CNotificationMgr::GetInstance() {
    static CNotificationMgr* instance = new CNotificationMgr();
    return *instance;
}

// The thread enters Run at once, so m_worker must be declared after the locks, conditions, queue
// and flags that Run uses: members are initialized in the order of their declaration.
CNotificationMgr::CNotificationMgr() : m_worker([this] { Run(); }) {}

CNotificationMgr::~CNotificationMgr() {
    Stop();
}

// Records still queued are dropped. Both conditions are notified because the worker waits on
// m_wake and Drain on m_idle.
void CNotificationMgr::Stop() {
    {
        std::lock_guard guard(m_lockQueue);
        m_stop = true;
        m_lstQueue.clear();
    }
    m_wake.notify_all();
    m_idle.notify_all();
    // A watcher on the worker thread may itself call Stop, and a thread cannot join itself. Run
    // then returns when the watcher and its dispatch are done.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) {
        m_worker.join();
    }
}

// An empty queue is not enough: the last record may be popped but still with a watcher, which
// m_busy covers. A watcher on the worker thread must not call this, because m_busy stays set until
// that watcher returns.
void CNotificationMgr::Drain() {
    std::unique_lock guard(m_lockQueue);
    m_idle.wait(guard, [&] { return m_stop || (m_lstQueue.empty() && !m_busy); });
}

HRESULT CNotificationMgr::Item::Init(std::u16string_view text, uint32_t filterKind,
                                     uint32_t timingFilter, uint32_t mask,
                                     std::shared_ptr<INodeBankSinkLink> target) {
    filter = std::u16string(text);
    kind = filterKind;
    timing = timingFilter;
    typeMask = mask;
    sink = std::move(target);
    if (kind == FilterWildcard) {
        if (filter == u"*") {
            filter = u".*";
        } else {
            std::u16string converted;
            for (char16_t c : filter) {
                converted += c == u'*' ? std::u16string(u"[^/]*") : std::u16string(1, c);
            }
            filter = converted;
        }
    } else if (kind != FilterRegex) {
        TraceError(Source(), "filter kind %u", kind);
        return E_INVALIDARG;
    }
    try {
        // Held by shared pointer, so the copies that Dispatch makes for its deliveries share one
        // compiled regex.
        compiled = std::make_shared<std::regex>(Narrow(filter), std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        // A filter that does not compile is the caller's error, not memory's.
        TraceError(Source(), "filter %s does not compile", filter);
        return E_INVALIDARG;
    }
    return S_OK;
}

// S_FALSE means the record was not for this watcher. Dispatch takes any other result, failures
// included, as delivered.
HRESULT CNotificationMgr::Item::DeliverIfMatching(CChangeInfo* change) const {
    if (!change) {
        return E_INVALIDARG;
    }
    if (!sink) {
        return S_FALSE;
    }
    if (timing != TimingAny && timing != change->GetTiming()) {
        return S_FALSE;
    }
    if ((change->GetNotifyType() & typeMask) == 0) {
        return S_FALSE;
    }
    // After a delete, PostNodeDelete puts the path in the old key and leaves the key empty.
    // Reading GetKey there would skip the filter below and reach watchers of unrelated paths.
    const std::u16string& path =
        change->GetNotifyType() == NodeDelete && change->GetTiming() != TimingBefore
            ? change->GetKeyOld()
            : change->GetKey();
    // Records without a path, such as Sync, pass unfiltered, and so does RootNodeLoaded although
    // it has one; timing and typeMask alone choose their watchers.
    if (!path.empty() && change->GetNotifyType() != RootNodeLoaded) {
        try {
            // The search accepts a match anywhere in the path, so the filter "/SPS/User" also
            // takes "/SPS/User/1/Agent".
            if (!std::regex_search(Narrow(path), *compiled)) {
                return S_FALSE;
            }
        } catch (const std::exception&) {
            return E_FAIL;
        }
    }
    const HRESULT hr = sink->OnChange(change);
    if (FAILED(hr)) {
        TraceWarning(Source(), "a watcher failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    // This tests the watcher's own timing filter, so a delivery to a TimingAny watcher writes no
    // spy line.
    if (timing == TimingAfter) {
        TraceChange(change);
    }
    // Delivered: whatever the watcher answered, it has seen the record.
    return S_OK;
}

namespace {

// A value as the spy log shows it. Binary values may hold keys: only their
// size is shown, never their bytes.
std::u16string SpyValueText(CChangeInfo* change) {
    std::shared_ptr<CNode> node;
    uint32_t type = NVT_NONE;
    // A node or type that cannot be had gives an empty text instead of an error, so the rest of
    // the spy line is still written.
    if (FAILED(change->GetNode(&node)) || !node ||
        FAILED(node->GetValueType(change->GetValueName(), &type))) {
        return {};
    }
    if (type == NVT_STRING) {
        std::u16string text;
        node->GetStringValue(change->GetValueName(), &text);
        return text.empty() ? text : u"\"" + text + u"\"";
    }
    if (type == NVT_DWORD) {
        uint32_t value = 0;
        node->GetDwordValue(change->GetValueName(), &value);
        return FormatW(u"DWORD %u (0x%08x)", value, value);
    }
    if (type == NVT_QWORD) {
        uint64_t value = 0;
        node->GetQwordValue(change->GetValueName(), &value);
        return FormatW(u"QWORD %I64u (0x%016I64x)", value, value);
    }
    if (type == NVT_BINARY) {
        uint32_t size = 0;
        node->GetBinaryValue(change->GetValueName(), nullptr, &size);
        return FormatW(u" <%u bytes>", size);
    }
    return {};
}

}  // namespace

void CNotificationMgr::Item::TraceChange(CChangeInfo* change) const {
    // The verbose level first: the spy switch is a settings read.
    bool spy = false;
    if (!TraceEnabled(TraceLevel::Verbose) || FAILED(IsU4SpyEnabled(&spy)) || !spy) {
        return;
    }
    std::u16string line = u"Node Bank Change Notification:- ";
    line += FormatW(u"  Path: %s ", change->GetKey());
    if (!change->GetValueName().empty()) {
        line += FormatW(u"  Value Name: %s ", change->GetValueName());
        line += FormatW(u"  Value: %s ", SpyValueText(change));
    }
    line += u"  Type: ";
    static const std::pair<uint32_t, const char16_t*> kTypeNames[] = {
        {NodeCreate, u"NodeCreate"},
        {NodeUpdate, u"NodeUpdate"},
        {NodeDelete, u"NodeDelete"},
        {NodeMove, u"NodeMove"},
        {NodeSync, u"NodeSync"},
        {NodeAccessRequest, u"NodeAccessRequest"},
        {ValueCreate, u"ValueCreate"},
        {ValueDelete, u"ValueDelete"},
        {ValueRename, u"ValueRename"},
        {ValueChange, u"ValueChange"},
        {ValueSyncConflict, u"ValueSyncConflict"},
        {RootNodeLoaded, u"RootNodeLoaded"},
        {Sync, u"Sync"}};
    // The type is tested bit by bit; several set bits would put their names one after the other.
    for (const auto& [bit, name] : kTypeNames) {
        if (change->GetNotifyType() & bit) {
            line += name;
        }
    }
    line += u" ";
    const int32_t keyType = change->GetKeyType();
    line += FormatW(u"  Entity: %s ", keyType == KeyTypeMachine ? std::u16string(u"Machine")
                                      : keyType == KeyTypeUser  ? change->GetUsername()
                                                                : std::u16string(u"<Unknown>"));
    TraceWrite(Source(), TraceLevel::Verbose, line);
}

HRESULT CNotificationMgr::RegisterSink(std::u16string_view filter, uint32_t kind, uint32_t timing,
                                       uint32_t typeMask, std::shared_ptr<INodeBankSinkLink> sink,
                                       uint64_t* cookie) {
    if (!cookie) {
        return E_POINTER;
    }
    *cookie = 0;
    std::unique_lock guard(m_lockItems);
    size_t index = 0;
    // Reuses the first slot emptied by UnregisterSink before the list grows. Slots are not erased
    // singly because m_mapCookies holds indexes: with slots 0, 1 and 2, erasing slot 1 would leave
    // the cookie for slot 2 pointing past the end.
    while (index < m_vecItems.size() && m_vecItems[index].sink) {
        ++index;
    }
    Item item;
    // Init works on a local item, so a refused filter leaves the list unchanged and the caller's
    // cookie at 0.
    HRESULT hr = item.Init(filter, kind, timing, typeMask, std::move(sink));
    if (FAILED(hr)) {
        return hr;
    }
    if (index == m_vecItems.size()) {
        m_vecItems.push_back(std::move(item));
    } else {
        m_vecItems[index] = std::move(item);
    }
    *cookie = ++m_nLastCookie;
    m_mapCookies[*cookie] = index;
    return S_OK;
}

// During UnregisterAll the cookies may already be gone, so a sink that unregisters itself while
// being released gets S_FALSE here, not E_INVALIDARG.
HRESULT CNotificationMgr::UnregisterSink(uint64_t cookie) {
    {
        std::lock_guard clearing(m_lockClearing);
        if (m_bClearing) {
            return S_FALSE;
        }
    }
    std::unique_lock guard(m_lockItems);
    auto it = m_mapCookies.find(cookie);
    if (it == m_mapCookies.end()) {
        return E_INVALIDARG;
    }
    // Emptied in place to keep the other indexes valid. A Dispatch that has already copied the
    // item still holds the sink and can deliver its record after this call returns.
    m_vecItems[it->second] = Item();
    m_mapCookies.erase(it);
    return S_OK;
}

HRESULT CNotificationMgr::UnregisterAll() {
    {
        std::lock_guard clearing(m_lockClearing);
        m_bClearing = true;
    }
    std::vector<Item> released;
    {
        std::unique_lock guard(m_lockItems);
        m_mapCookies.clear();
        // The items are moved out under the lock and released after it, so a sink whose release
        // calls back into the manager does not block on m_lockItems.
        released.swap(m_vecItems);
    }
    released.clear();
    std::lock_guard clearing(m_lockClearing);
    m_bClearing = false;
    return S_OK;
}

bool CNotificationMgr::HasRegistrations() {
    std::shared_lock guard(m_lockItems);
    return !m_vecItems.empty();
}

HRESULT CNotificationMgr::Post(std::shared_ptr<CChangeInfo> change, const std::u16string* user) {
    // The name has to be set before Notify, since the worker may read the record as soon as it is
    // queued. A null user leaves the name untouched.
    if (user) {
        change->SetUsername(*user);
    }
    return Notify(change);
}

HRESULT CNotificationMgr::Notify(const std::shared_ptr<CChangeInfo>& change) {
    {
        std::shared_lock guard(m_lockItems);
        if (m_vecItems.empty()) {
            return S_FALSE;
        }
    }
    // NodeSync is queued even with TimingBefore, so its watchers' answer does not reach the
    // poster. For a queued record S_OK means accepted, not delivered, and it is also returned
    // after Stop, when the record is dropped.
    if (change->GetTiming() != TimingBefore || change->GetNotifyType() == NodeSync) {
        {
            std::lock_guard guard(m_lockQueue);
            if (m_stop) {
                return S_OK;
            }
            // Sync overtakes what is waiting: with A and B queued, the order becomes Sync, A, B.
            // Two Sync records waiting together are delivered latest first.
            if (change->GetNotifyType() == Sync) {
                m_lstQueue.push_front(change);
            } else {
                m_lstQueue.push_back(change);
            }
        }
        m_wake.notify_one();
        return S_OK;
    }
    return Dispatch(change.get(), false);
}

HRESULT CNotificationMgr::Dispatch(CChangeInfo* change, bool checkStop) {
    const bool before = change->GetTiming() == TimingBefore;
    bool delivered = false;
    for (size_t index = 0;; ++index) {
        // Run is the caller that asks for this check; it ends the round between two watchers once
        // Stop was called. A queued TimingBefore record is not cut short by it.
        if (checkStop && !before) {
            std::lock_guard guard(m_lockQueue);
            if (m_stop) {
                return S_FALSE;
            }
        }
        Item copy;
        {
            std::shared_lock guard(m_lockItems);
            // The bound is read again for each index because a watcher may register or unregister
            // others while it runs. A watcher appended meanwhile still gets this record.
            if (index >= m_vecItems.size()) {
                break;
            }
            if (!m_vecItems[index].sink) {
                continue;
            }
            copy = m_vecItems[index];
        }
        // No lock is held while the watcher runs.
        const HRESULT hr = copy.DeliverIfMatching(change);
        delivered = delivered || hr != S_FALSE;
        // The first answer other than ResultContinue settles the matter, and watchers in later
        // slots do not see the record.
        if (SUCCEEDED(hr) && before && change->GetResult() != ResultContinue) {
            break;
        }
    }
    if (!before) {
        return S_OK;
    }
    // A conflict no watcher saw is nobody's decision, as when none is
    // registered at all: the caller keeps what it has.
    if (!delivered && change->GetNotifyType() == ValueSyncConflict) {
        return S_FALSE;
    }
    HRESULT verdict = S_OK;
    switch (change->GetResult()) {
        case ResultContinue:
        case ResultHandled:
            verdict = S_OK;
            break;
        case ResultCancel:
            verdict = NB_E_CANCELLED;
            break;
        default:
            verdict = E_UNEXPECTED;
    }
    CNodeBankMgr* manager = change->Manager();
    // With NoSyncOnChange() true, a NodeUpdate answered with ResultCancel returns S_OK; otherwise
    // it returns NB_E_CANCELLED.
    if (manager && manager->NoSyncOnChange()) {
        // The sync manager's own changes can be vetoed only as conflicts.
        return change->GetNotifyType() == ValueSyncConflict && verdict == NB_E_CANCELLED
                   ? NB_E_CANCELLED
                   : S_OK;
    }
    return verdict;
}

// m_busy is set under the same lock as the pop and reset under it on the next turn, so Drain
// cannot find an empty queue and an idle worker while a record is being delivered.
void CNotificationMgr::Run() {
    for (;;) {
        std::shared_ptr<CChangeInfo> change;
        {
            std::unique_lock guard(m_lockQueue);
            m_busy = false;
            m_idle.notify_all();
            m_wake.wait(guard, [&] { return m_stop || !m_lstQueue.empty(); });
            if (m_stop) {
                return;
            }
            change = m_lstQueue.front();
            m_lstQueue.pop_front();
            m_busy = true;
        }
        Dispatch(change.get(), true);
    }
}

namespace {

std::shared_ptr<CChangeInfo> Make(CNodeBankMgr* manager, uint32_t timing, uint32_t type,
                                  std::u16string_view key, std::u16string_view keyOld,
                                  std::u16string_view value, std::u16string_view valueOld,
                                  std::shared_ptr<CNode> node,
                                  std::shared_ptr<CNode> nodeOld = nullptr) {
    auto change = std::make_shared<CChangeInfo>();
    change->Init(manager, timing, type, key, keyOld, value, valueOld, std::move(node),
                 std::move(nodeOld));
    return change;
}

}  // namespace

HRESULT CNotificationMgr::PostNodeCreate(CNodeBankMgr* manager, uint32_t timing,
                                         const std::u16string* user, std::u16string_view path,
                                         std::shared_ptr<CNode> node) {
    return Post(Make(manager, timing, NodeCreate, path, {}, {}, {}, std::move(node)), user);
}

HRESULT CNotificationMgr::PostNodeUpdate(CNodeBankMgr* manager, uint32_t timing,
                                         const std::u16string* user, std::u16string_view path,
                                         std::shared_ptr<CNode> node) {
    return Post(Make(manager, timing, NodeUpdate, path, {}, {}, {}, std::move(node)), user);
}

// The path is the key before the delete and the old key after it; DeliverIfMatching relies on this
// when it picks the path to filter.
HRESULT CNotificationMgr::PostNodeDelete(CNodeBankMgr* manager, uint32_t timing,
                                         const std::u16string* user, std::u16string_view path) {
    const bool before = timing == TimingBefore;
    return Post(Make(manager, timing, NodeDelete, before ? path : std::u16string_view(),
                     before ? std::u16string_view() : path, {}, {}, nullptr),
                user);
}

// The new path becomes the key and is the one filters are matched against; the old path travels as
// the old key.
HRESULT CNotificationMgr::PostNodeMove(CNodeBankMgr* manager, uint32_t timing,
                                       const std::u16string* user, std::u16string_view oldPath,
                                       std::u16string_view newPath) {
    return Post(Make(manager, timing, NodeMove, newPath, oldPath, {}, {}, nullptr), user);
}

// For ValueDelete the node is left out of the record even if the caller passes one.
HRESULT CNotificationMgr::PostValue(CNodeBankMgr* manager, uint32_t type, uint32_t timing,
                                    const std::u16string* user, std::u16string_view path,
                                    std::u16string_view valueName, std::u16string_view oldName,
                                    std::shared_ptr<CNode> node) {
    return Post(Make(manager, timing, type, path, {}, valueName, oldName,
                     type == ValueDelete ? nullptr : std::move(node)),
                user);
}

HRESULT CNotificationMgr::PostRootNodeLoaded(CNodeBankMgr* manager, uint32_t timing,
                                             const std::u16string* user, std::u16string_view path) {
    if (timing != TimingAfter) {
        return E_INVALIDARG;
    }
    return Post(Make(manager, timing, RootNodeLoaded, path, {}, {}, {}, nullptr), user);
}

HRESULT CNotificationMgr::PostNodeSync(CNodeBankMgr* manager, uint32_t timing,
                                       const std::u16string* user, std::u16string_view path,
                                       std::shared_ptr<CNode> node) {
    return Post(Make(manager, timing, NodeSync, path, {}, {}, {}, std::move(node)), user);
}

// A verdict comes back just for TimingBefore; with another timing the record is queued and the
// result is S_OK. Filters see path, while secondPath travels as the old key.
HRESULT CNotificationMgr::PostValueSyncConflict(
    CNodeBankMgr* manager, uint32_t timing, const std::u16string* user, std::u16string_view path,
    std::u16string_view secondPath, std::shared_ptr<CNode> node, std::shared_ptr<CNode> otherNode) {
    return Post(Make(manager, timing, ValueSyncConflict, path, secondPath, {}, {}, std::move(node),
                     std::move(otherNode)),
                user);
}

HRESULT CNotificationMgr::PostSyncNotification(CNodeBankMgr* manager, uint32_t timing,
                                               const std::u16string* user,
                                               std::shared_ptr<const ChangeInfoValues> values) {
    std::shared_ptr<CChangeInfo> change = Make(manager, timing, Sync, {}, {}, {}, {}, nullptr);
    // Attached before Post, because the worker may take the record as soon as it is queued.
    change->SetInfoValues(std::move(values));
    return Post(std::move(change), user);
}

HRESULT CNotificationMgr::PostServiceStarted(CNodeBankMgr* manager) {
    // No user: an empty name, never a placeholder text.
    return Post(Make(manager, TimingAfter, ServiceStarted, {}, {}, {}, {}, nullptr), nullptr);
}

}  // namespace Nimbol
