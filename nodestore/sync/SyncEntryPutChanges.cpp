/*
 * Sends the nodes changed or deleted here to the service and marks what it accepted. PushChanges
 * collects the changes under held database transactions, commits, sends one request and matches
 * each result to what went out. Of the nodes sent, only accepted ones lose their change mark, so
 * the rest are found again by a later push. The change revision is read but never stored here; if
 * a path was refused, a pull is queued to fetch the newer version. Run turns the outcome into the
 * entry's result.
 */
#include "nodestore/sync/SyncEntryPutChanges.h"

#include <deque>
#include <map>
#include <set>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace nb = vxschema::nodebank;

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SyncPutChanges");
    return source;
}

// Tests the upper half for 0x8007, the form that wraps a Win32 error, then looks at the lower half
// alone: 0x80072EE7 is checked as 0x2EE7, while 0x80004005 fails at once. Run uses the answer just
// for its trace line.
bool IsUnreachable(HRESULT hr) {
    return (uint32_t(hr) & 0xFFFF0000u) == 0x80070000u &&
           IsNetworkUnreachableError(uint16_t(uint32_t(hr) & 0xFFFFu));
}

// An empty path becomes "/", "/a" becomes "/a/" and "/a/" stays, so ToServerPath can count on a
// slash at the end.
std::u16string WithSlash(std::u16string_view path) {
    std::u16string out(path);
    if (out.empty() || out.back() != u'/') {
        out += u'/';
    }
    return out;
}

}  // namespace

// Reads a leading decimal number, after an optional '/', and returns the whole body as the text:
// "/1234 no" gives code 1234 and the text "/1234 no". An empty body, or one over 1023 bytes, gives
// 0 and no text; a body without a leading number gives 0 with its text.
void ParseRefusal(const std::string& body, uint32_t* code, std::u16string* text) {
    *code = 0;
    text->clear();
    if (body.empty() || body.size() > 1023) {
        return;
    }
    *text = Utf8ToUtf16(body).value_or(u"");
    size_t at = body[0] == '/' ? 1 : 0;
    uint64_t value = 0;
    // Stopping once value needs more than 32 bits keeps the 64-bit sum from overflowing on a long
    // run of digits.
    for (; at < body.size() && body[at] >= '0' && body[at] <= '9' && value <= 0xFFFFFFFFu; ++at) {
        value = value * 10 + uint64_t(body[at] - '0');
    }
    *code = uint32_t(value);
}

// A value that cannot be read, converted or matched to a type is left out and the rest still go,
// so the S_OK says nothing about completeness.
HRESULT AddNodeValues(CNode& node, nb::Node* out) {
    for (const std::u16string& name : node.EnumValues()) {
        uint32_t type = 0;
        if (FAILED(node.GetValueType(name, &type))) {
            continue;
        }
        const std::optional<std::string> utf8Name = Utf16ToUtf8(name);
        if (!utf8Name) {
            continue;
        }
        nb::Property property;
        property.set_name(*utf8Name);
        HRESULT hr = S_OK;
        switch (type) {
            case NVT_NONE:
                property.set_type(nb::Property::TID_NIL);
                break;
            case NVT_STRING: {
                std::u16string text;
                hr = node.GetStringValue(name, &text);
                const std::optional<std::string> utf8 = Utf16ToUtf8(text);
                if (SUCCEEDED(hr) && !utf8) {
                    hr = E_INVALIDARG;
                }
                property.set_type(nb::Property::TID_STRING);
                property.set_data_string(utf8.value_or(std::string()));
                break;
            }
            case NVT_DWORD: {
                uint32_t value = 0;
                hr = node.GetDwordValue(name, &value);
                property.set_type(nb::Property::TID_UINT32);
                property.set_data_uint32(value);
                break;
            }
            case NVT_QWORD: {
                uint64_t value = 0;
                hr = node.GetQwordValue(name, &value);
                property.set_type(nb::Property::TID_UINT64);
                property.set_data_uint64(value);
                break;
            }
            case NVT_BINARY: {
                uint32_t size = 0;
                node.GetBinaryValue(name, nullptr, &size);
                std::string bytes(size, '\0');
                if (size != 0) {
                    hr = node.GetBinaryValue(name, reinterpret_cast<uint8_t*>(bytes.data()), &size);
                }
                property.set_type(nb::Property::TID_BINARY);
                property.set_data_binary(bytes);
                break;
            }
            default:
                continue;
        }
        if (FAILED(hr)) {
            TraceWarning(Source(), "Value '%s' of '%s' not sent (0x%08X)", name, node.GetKey(),
                         uint32_t(hr));
            continue;
        }
        *out->add_properties() = std::move(property);
    }
    return S_OK;
}

// Passes an empty hive path, unlike the pull, and assigns *out only after Initialize succeeds, so
// a failed call leaves the caller's pointer as it was.
HRESULT CSyncEntryPutChanges::Create(std::shared_ptr<ISyncEntry>* out, std::u16string_view account,
                                     uint8_t queueOption, bool group) {
    if (!out) {
        return E_POINTER;
    }
    try {
        auto entry = std::make_shared<CSyncEntryPutChanges>();
        const HRESULT hr =
            entry->Initialize(account, u"", 0, nullptr, queueOption, false, false, group);
        if (FAILED(hr)) {
            return hr;
        }
        *out = entry;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

std::shared_ptr<SyncEntryT> CSyncEntryPutChanges::MakeCopy() {
    return std::make_shared<CSyncEntryPutChanges>();
}

// Every failure is answered as one, so that the worker backs off and retries;
// the changes stay marked as changed meanwhile.
HRESULT CSyncEntryPutChanges::Run() {
    if (!Manager()) {
        return E_POINTER;
    }
    // S_OK and S_FALSE from PushChanges both leave as S_FALSE, so the result does not tell a
    // finished push from one with nothing to do.
    HRESULT result = PushChanges();
    if (SUCCEEDED(result)) {
        return S_FALSE;
    }
    if (result == NB_E_CHECK_ACCOUNT && !m_sAccount.empty() &&
        FAILED(CheckAccountHandle(m_sAccount))) {
        result = NB_E_ACCOUNT_NOT_USABLE;
    }
    Manager()->SetEntryResult(m_sAccount, 0, result);
    if (IsUnreachable(result)) {
        TraceInfo(Source(), "Push of '%s' waits for the network", m_sAccount);
    }
    return result;
}

// For a group, cuts the group's prefix so that the path starts at the slash after it: prefix +
// "/x" becomes "/x/", and the prefix alone becomes "/". A path outside the group fails, which
// makes PushChanges give up the push when it builds its list.
HRESULT CSyncEntryPutChanges::ToServerPath(std::u16string* path) {
    if (!m_bGroup) {
        return CSyncMgr::ToServerPath(path);
    }
    const std::u16string prefix = FormatW(u"%s/%s", kPathGroupMembers, m_sAccount);
    const std::u16string withSlash = WithSlash(*path);
    if (!IsDescendantNodePath(prefix, withSlash) && CompareNodePaths(prefix, withSlash) != 0) {
        TraceWarning(Source(), "'%s' is not in group %s", *path, m_sAccount);
        return E_FAIL;
    }
    // The group's root itself is "/".
    path->assign(withSlash, std::min(prefix.size(), withSlash.size() - 1));
    return S_OK;
}

HRESULT CSyncEntryPutChanges::PushChanges() {
    CNodeBankMgr* mgr = Manager()->Manager();
    if (!mgr) {
        return E_POINTER;
    }
    bool pending = false;
    Manager()->IsPathPending(m_sAccount, m_sHivePath, &pending);
    // Nothing is sent or marked on this return, so the changes are still there for a later push.
    if (pending) {
        return S_FALSE;
    }
    std::vector<LocallyChangedNode> changed;
    HRESULT hr = mgr->GetLocallyChangedNodes(m_sAccount, &changed, m_bGroup);
    if (FAILED(hr)) {
        return hr;
    }
    uint64_t since = 0;
    hr = mgr->GetServerChangeRevision(m_sAccount, &since);
    if (FAILED(hr)) {
        return hr;
    }
    const bool machine = m_sAccount.empty() || m_bGroup;
    nb::NodeList list;
    list.set_current_revision(since);
    // What went out: the node path and the local_mod seen.
    struct Sent {
        std::u16string nodePath;
        int32_t localMod;
    };
    // By service path, in the order sent: a node deleted and made again
    // goes out twice under one path, its deletion first, and each result
    // answers the next of them.
    std::map<std::string, std::deque<Sent>> sent;
    std::vector<std::u16string> deletedRoots;
    // Each node is read and marked as sent under its database's transaction,
    // so that no local save or deletion lands between the two.
    HeldDatabases held;
    const auto openHeld = [&](const std::u16string& nodePath, std::shared_ptr<CNode>* node) {
        const HRESULT holding = HoldNodeDatabase(mgr, nodePath, &held);
        return FAILED(holding) ? holding : mgr->OpenNode(nodePath, node);
    };
    for (const LocallyChangedNode& item : changed) {
        const std::u16string nodePath =
            machine ? std::u16string(item.path) : ToAllUsersPath(item.path, m_sAccount);
        std::u16string servicePath = nodePath;
        hr = ToServerPath(&servicePath);
        if (FAILED(hr)) {
            return hr;
        }
        // The root of the account or group is not sent. Its change mark is cleared here, or it
        // would be listed again at the next push.
        if (CompareNodePaths(servicePath, u"/") == 0) {
            hr = mgr->PathSetServerDetails(nodePath, 0, 0, u"", -1);
            if (FAILED(hr)) {
                return hr;
            }
            continue;
        }
        const std::optional<std::string> utf8 = Utf16ToUtf8(servicePath);
        if (!utf8) {
            continue;
        }
        // The list may be out of date, so the record is read again. With revision 40 and localMod
        // -1 the service knows the node and a deletion is sent. With revision 0 it has never been
        // synced, so the record is just purged.
        if (item.localMod == -1) {
            uint64_t revision = 0;
            int32_t localMod = 0;
            hr = mgr->GetNodeDetails(nodePath, &revision, &localMod, nullptr, -1, true);
            if (FAILED(hr)) {
                return hr;
            }
            if (revision != 0 && localMod == -1) {
                nb::Node* node = list.add_changes();
                node->set_path(*utf8);
                node->set_deleted(true);
                sent[*utf8].push_back({nodePath, -1});
                deletedRoots.push_back(nodePath);
            } else {
                hr = mgr->PathPurgeDeletion(nodePath, nullptr, -1);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            continue;
        }
        Manager()->MarkPathPending(m_sAccount, nodePath);
        std::shared_ptr<CNode> node;
        hr = openHeld(nodePath, &node);
        if (hr == NB_E_PATH_NOT_FOUND) {
            continue;  // deleted since it was listed: never synced, nothing to send
        }
        if (FAILED(hr)) {
            return hr;
        }
        // Checked on the node read under the hold, so a change that was settled since the listing
        // is not sent again.
        if (!node->IsLocallyModified()) {
            continue;
        }
        // A node on its way to the service counts as known to it from now
        // on: a deletion made before the reply arrives leaves a deletion to
        // push instead of vanishing as never synced.
        if (node->GetServerRevision() == 0 && since != 0) {
            hr = mgr->PathSetServerDetails(nodePath, since, node->GetLocalMod(), u"", -1);
            if (FAILED(hr)) {
                return hr;
            }
        }
        nb::Node* out = list.add_changes();
        out->set_path(*utf8);
        AddNodeValues(*node, out);
        sent[*utf8].push_back({nodePath, item.localMod});
    }
    // A deletion removes the whole subtree at the service. Nodes made here
    // at or below its path since (a deletion the service refused as stale
    // goes out again later) go out again after it, or the service would lose
    // them while this store keeps them as synced.
    for (const std::u16string& root : deletedRoots) {
        std::vector<std::u16string> below;
        hr = mgr->PathGetDescendants(root, &below, false, nullptr, -1);
        if (FAILED(hr)) {
            return hr;
        }
        // If "/a" was deleted and made again with "/a/b" in it, live holds both, and whichever has
        // no new version queued yet is added. Adding at the end keeps the deletion ahead of them
        // in the list.
        std::vector<std::u16string> live{root};
        for (const std::u16string& path : below) {
            live.push_back(machine ? path : ToAllUsersPath(path, m_sAccount));
        }
        for (const std::u16string& nodePath : live) {
            std::u16string servicePath = nodePath;
            if (FAILED(ToServerPath(&servicePath))) {
                continue;
            }
            const std::optional<std::string> utf8 = Utf16ToUtf8(servicePath);
            if (!utf8) {
                continue;
            }
            // Creates an empty queue for a path not sent so far. It stays empty if the node turns
            // out to be gone, so the reply loop has to test for that.
            auto& entries = sent[*utf8];
            if (!entries.empty() && entries.back().localMod != -1) {
                continue;  // its new version already follows the deletion
            }
            std::shared_ptr<CNode> node;
            hr = openHeld(nodePath, &node);
            if (hr == NB_E_PATH_NOT_FOUND) {
                continue;
            }
            if (FAILED(hr)) {
                return hr;
            }
            nb::Node* out = list.add_changes();
            out->set_path(*utf8);
            AddNodeValues(*node, out);
            entries.push_back({nodePath, node->GetLocalMod()});
        }
    }
    // Committed before the request, so the databases are not held while the network is waited for.
    // It comes before the empty-list return because marks may have been changed above even with
    // nothing to send.
    hr = CommitHeldDatabases(&held);
    if (FAILED(hr)) {
        return hr;
    }
    if (list.changes_size() == 0) {
        return S_OK;
    }

    std::shared_ptr<IVorTransport> transport;
    std::u16string url;
    hr = OpenTransport(u"/putNodes", &url, &transport);
    if (hr != S_OK) {
        return hr;
    }
    int32_t status = 0;
    std::string raw;
    nb::PutPBagMultiResponse reply;
    // The raw body is kept beside the parsed reply because ParseRefusal reads the reason for a 403
    // from it. 403 and 410 are tested before hr, so they are recognised whichever code SendRaw
    // returns.
    hr = transport->SendRaw(TransportPost, u"1", url, &list, &status, &raw, &reply);
    if (status == 403) {
        uint32_t code = 0;
        std::u16string text;
        ParseRefusal(raw, &code, &text);
        mgr->ReportSyncError(5, HRESULT(code), text.c_str());
        return E_ACCESSDENIED;
    }
    if (status == 410) {
        // Only the machine's own node bank being gone ends its registration.
        if (m_sAccount.empty()) {
            Manager()->ForgetMachineRegistration(m_sAccount);
        }
        return HRESULT(0x80070000u | 410u);
    }
    if (FAILED(hr)) {
        if (status != 0) {
            mgr->ReportSyncError(7, HRESULT(status), nullptr);
        }
        return hr;
    }
    if (status != 200) {
        if (status != 0) {
            mgr->ReportSyncError(7, HRESULT(status), nullptr);
        }
        return E_FAIL;
    }
    // Without the new revision nothing can be marked.
    if (!reply.has_modified()) {
        mgr->ReportSyncError(7, NB_E_BAD_REPLY, nullptr);
        return NB_E_BAD_REPLY;
    }
    const uint64_t revision = reply.modified();
    // The same revision as before the request counts as nothing taken: no mark is changed, and the
    // nodes come up again in a later push.
    if (revision == since) {
        return S_FALSE;
    }
    // Only the paths the service took are marked; the others stay changed.
    // The change revision is left to the pull, which also brings the
    // changes other clients made meanwhile.
    bool refused = false;
    std::vector<PushedNode> marked;
    std::vector<std::u16string> purged;
    // Results are matched by path and, within a path, by order. If "/a" went out as a deletion and
    // then as a new node with localMod 3, its queue is -1, 3: the first result pops the deletion,
    // the second the node. A refused entry is popped as well, or the next result would be matched
    // to it. Paths that were not sent are ignored.
    for (const auto& result : reply.results()) {
        const auto it = sent.find(result.path());
        if (it == sent.end() || it->second.empty()) {
            continue;
        }
        const Sent node = it->second.front();
        it->second.pop_front();
        if (result.status() != kPathStatusOk) {
            refused = true;
            continue;
        }
        if (node.localMod == -1) {
            purged.push_back(node.nodePath);
        } else {
            marked.push_back({node.nodePath, node.localMod});
        }
    }
    // Deletions go first: a path sent both ways is in purged and in marked, and its old deletion
    // record is cleared before the new node is marked.
    for (const std::u16string& path : purged) {
        hr = mgr->PathPurgeDeletion(path, nullptr, -1);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (!marked.empty()) {
        hr = mgr->PathSetServerDetailsSyncBatch(marked, revision);
        if (FAILED(hr)) {
            return hr;
        }
    }
    for (const PushedNode& node : marked) {
        Manager()->SetPathStatus(m_sAccount, node.path, 0);
    }
    if (refused) {
        // The service holds newer versions of some nodes: fetch them.
        Manager()->QueueSyncEntry(m_sAccount, false, nullptr, true, false, m_bGroup);
    }
    return S_OK;
}

}  // namespace Nimbol
