/*
 * Pulls the property bags that changed on the service since a stored revision and brings the local
 * node tree into line, while local edits and deletions still to be pushed are respected. Run
 * drives one pass: RequestChanges sends the query, and HandleChangeList applies the bags and then
 * deals with challenges. ApplyBag decides for each node whether the service's version wins, and
 * the Remove methods take away what a bag no longer lists. The new revision is stored last and
 * only if no challenge came, so a failed pull is asked for again from the old one.
 */
#include "nodestore/sync/SyncEntryGetChanges.h"

#include <algorithm>
#include <set>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SyncEntryPutChanges.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace nb = vxschema::nodebank;

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SyncGetChanges");
    return source;
}

std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        c = FoldAscii(c);
    }
    return out;
}

// The children the service lists in a bag.
std::vector<std::u16string> ChildNamesOf(const nb::ReadPBagResponse& bag) {
    std::vector<std::u16string> names;
    for (const nb::Property& property : bag.properties()) {
        if (property.type() != nb::Property::TID_REF ||
            vxschema::CheckPropertyType(property) != vxschema::PropertyTypeState::Known) {
            continue;
        }
        std::optional<std::u16string> name = Utf8ToUtf16(property.name());
        if (name && !name->empty() && name->size() <= kMaxNodeNameChars) {
            names.push_back(std::move(*name));
        }
    }
    return names;
}

}  // namespace

// Percent-encodes the UTF-8 bytes of the filter, except letters, digits and the characters in
// kKept. A '%' is kept, so "a%20b" comes out unchanged, while "a b" becomes "a%20b". "a&b" becomes
// "a%26b", which keeps the '&' from starting another query parameter. Text that cannot be
// converted gives an empty string.
std::string EscapeFilter(std::u16string_view filter) {
    static const char kKept[] = "!'()*-./:_~%";
    const std::string utf8 = Utf16ToUtf8(filter).value_or(std::string());
    std::string out;
    for (unsigned char c : utf8) {
        // std::strchr also finds the terminating zero, so without the test for 0 a NUL byte would
        // be kept instead of written as %00.
        if (std::isalnum(c) || (c != 0 && std::strchr(kKept, c))) {
            out += char(c);
        } else {
            out += FormatA("%%%02x", unsigned(c));
        }
    }
    return out;
}

// Accepts "/" alone. One trailing slash is cut before the components are checked, so "/a/b/"
// passes like "/a/b", while "/a//b" fails on its empty middle name. ApplyBag relies on this check
// before it joins the path to the hive.
bool IsValidBagPath(std::u16string_view path) {
    if (path.empty() || path.size() > kMaxNodePathChars || path[0] != u'/') {
        return false;
    }
    std::u16string_view rest = path.substr(1);
    if (!rest.empty() && rest.back() == u'/') {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return true;
    }
    for (size_t start = 0;;) {
        const size_t end = rest.find(u'/', start);
        const std::u16string_view name = rest.substr(start, end - start);
        if (name.empty() || name.size() > kMaxNodeNameChars) {
            return false;
        }
        if (end == std::u16string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // A hive path inside a bag path would be rewritten into another hive.
    const std::u16string folded = Folded(path);
    return folded.find(u"/sps/") == std::u16string::npos &&
           folded.find(u"/ops/") == std::u16string::npos &&
           folded.find(u"/svs/") == std::u16string::npos;
}

// Each early S_OK below means that the nodes differ; only a full pass sets *same to true. Equal
// value counts, plus finding each name of a in b with the same type, prove that both hold the same
// names, whatever the order of enumeration.
HRESULT CompareNodeValues(CNode& a, CNode& b, bool* same) {
    *same = false;
    std::vector<std::u16string> namesA;
    std::vector<CNodeValue> valuesA;
    std::vector<std::u16string> namesB;
    std::vector<CNodeValue> valuesB;
    a.SnapshotValues(&namesA, &valuesA);
    b.SnapshotValues(&namesB, &valuesB);
    if (a.EnumValues().size() != b.EnumValues().size()) {
        return S_OK;
    }
    for (const std::u16string& name : a.EnumValues()) {
        uint32_t typeA = 0;
        uint32_t typeB = 0;
        if (FAILED(a.GetValueType(name, &typeA)) || FAILED(b.GetValueType(name, &typeB)) ||
            typeA != typeB) {
            return S_OK;
        }
        switch (typeA) {
            case NVT_STRING: {
                std::u16string x;
                std::u16string y;
                if (FAILED(a.GetStringValue(name, &x)) || FAILED(b.GetStringValue(name, &y)) ||
                    x != y) {
                    return S_OK;
                }
                break;
            }
            case NVT_DWORD: {
                uint32_t x = 0;
                uint32_t y = 0;
                if (FAILED(a.GetDwordValue(name, &x)) || FAILED(b.GetDwordValue(name, &y)) ||
                    x != y) {
                    return S_OK;
                }
                break;
            }
            case NVT_QWORD: {
                uint64_t x = 0;
                uint64_t y = 0;
                if (FAILED(a.GetQwordValue(name, &x)) || FAILED(b.GetQwordValue(name, &y)) ||
                    x != y) {
                    return S_OK;
                }
                break;
            }
            case NVT_BINARY: {
                uint32_t sizeA = 0;
                uint32_t sizeB = 0;
                a.GetBinaryValue(name, nullptr, &sizeA);
                b.GetBinaryValue(name, nullptr, &sizeB);
                if (sizeA != sizeB) {
                    return S_OK;
                }
                std::string x(sizeA, '\0');
                std::string y(sizeB, '\0');
                if (FAILED(a.GetBinaryValue(name, reinterpret_cast<uint8_t*>(x.data()), &sizeA)) ||
                    FAILED(b.GetBinaryValue(name, reinterpret_cast<uint8_t*>(y.data()), &sizeB)) ||
                    x != y) {
                    return S_OK;
                }
                break;
            }
            // A type without a case cannot be compared. ApplyBag needs a success code as well as
            // *same, so it treats such a pair as different.
            default:
                return E_NOTIMPL;
        }
    }
    *same = true;
    return S_OK;
}

// Assigns *out only after Initialize and SetChallengeAnswers have both succeeded. The answers are
// moved out of the caller's map, which is empty after a successful call; null means a plain pull.
HRESULT CSyncEntryGetChangesV2::Create(std::shared_ptr<ISyncEntry>* out,
                                       std::u16string_view account, std::u16string_view hivePath,
                                       bool notify, uint8_t queueOption, ChallengeAnswers* answers,
                                       bool group) {
    if (!out) {
        return E_POINTER;
    }
    try {
        auto entry = std::make_shared<CSyncEntryGetChangesV2>();
        HRESULT hr =
            entry->Initialize(account, hivePath, 0, nullptr, queueOption, true, notify, group);
        if (SUCCEEDED(hr)) {
            hr = entry->SetChallengeAnswers(answers);
        }
        if (FAILED(hr)) {
            return hr;
        }
        *out = entry;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Replaces any earlier answers under m_lock and empties the caller's map. RequestChanges takes an
// empty m_mapAnswers as the sign to send a plain GET.
HRESULT CSyncEntryGetChangesV2::SetChallengeAnswers(ChallengeAnswers* answers) {
    std::lock_guard lock(m_lock);
    m_mapAnswers.clear();
    if (answers) {
        for (auto& [appId, answer] : *answers) {
            m_mapAnswers[appId] = std::move(answer);
        }
        answers->clear();
    }
    return S_OK;
}

std::shared_ptr<SyncEntryT> CSyncEntryGetChangesV2::MakeCopy() {
    return std::make_shared<CSyncEntryGetChangesV2>();
}

// After a 401 the account's entries go instead of a retry.
HRESULT CSyncEntryGetChangesV2::Requeue(bool front) {
    if (m_bToken) {
        return SyncEntryT::Requeue(front);
    }
    if (front && Manager()) {
        Manager()->Queue().RemoveAccountEntries(this);
    }
    return S_OK;
}

// The flag is cleared before the round is ended, so one entry object ends its round at most once.
void CSyncEntryGetChangesV2::FinishRound() {
    if (Manager() && m_bRound) {
        m_bRound = false;
        Manager()->EndAccountRound(m_sAccount);
    }
}

HRESULT CSyncEntryGetChangesV2::Run() {
    if (!Manager() || !Manager()->Manager()) {
        return E_POINTER;
    }
    HRESULT result = RequestChanges();
    if (FAILED(result)) {
        // The general NB_E_CHECK_ACCOUNT becomes NB_E_ACCOUNT_NOT_USABLE only when the account's
        // handle fails a check made now. The machine has an empty account, so it keeps the code as
        // it is.
        if (result == NB_E_CHECK_ACCOUNT && !m_sAccount.empty() &&
            FAILED(CheckAccountHandle(m_sAccount))) {
            result = NB_E_ACCOUNT_NOT_USABLE;
        }
        Manager()->SetEntryResult(m_sAccount, 0, result);
    }
    FinishRound();
    return result;
}

std::u16string CSyncEntryGetChangesV2::ReadFilter(bool userEntry) {
    const SyncSettings settings = Manager()->Settings();
    return userEntry ? settings.userNodebankFilter : settings.machineNodebankFilter;
}

// Chooses the starting revision, sends the request and sorts the reply by HTTP status. A since of
// 0 asks for everything; it is used when no revision can be read or a resync was asked for.
HRESULT CSyncEntryGetChangesV2::RequestChanges() {
    CNodeBankMgr* mgr = Manager()->Manager();
    uint64_t since = 0;
    if (FAILED(mgr->GetServerChangeRevision(m_sAccount, &since))) {
        since = 0;
    }
    // A reset asked by the service concerns this account alone.
    if (Manager()->TakeForceResync(m_bGroup ? u"#" + m_sAccount : m_sAccount)) {
        // The '#' before a group's name keeps its resync mark apart from that of a user account
        // with the same name.
        since = 0;
    }
    Manager()->BeginAccountRound(m_sAccount, true, m_bNotify);

    std::u16string url;
    std::shared_ptr<IVorTransport> transport;
    // The query already opens with "?since=", which is why the filter below can be added with '&'.
    // Any code but S_OK ends the pull here, success codes included.
    HRESULT hr = OpenTransport(FormatW(u"?since=%I64u", since), &url, &transport);
    if (hr != S_OK) {
        return hr;
    }
    const std::u16string filter = ReadFilter(!m_sAccount.empty() && !m_bGroup);
    if (!filter.empty()) {
        url += u"&filter=" + Utf8ToUtf16(EscapeFilter(filter)).value_or(u"");
    }

    nb::GetChangeListResponse2 reply;
    int32_t status = 0;
    // Answers go as a POST body to the address a plain pull reads with GET. A sessionId of 0
    // stands for no session: HandleChangeList stores 0 when the challenge carried none.
    if (m_mapAnswers.empty()) {
        hr = transport->Send(TransportGet, u"1", url, nullptr, &status, &reply);
    } else {
        nb::ChallengeResponseList list;
        for (const auto& [appId, answer] : m_mapAnswers) {
            nb::ChallengeResponse* response = list.add_challenge();
            response->set_challengedecrypted(answer.answer);
            response->set_app_id(appId);
            if (answer.sessionId != 0) {
                response->set_session_id(answer.sessionId);
            }
        }
        hr = transport->Send(TransportPost, u"1", url, &list, &status, &reply);
    }

    // Tested before hr, so it counts whichever way Send judged the reply. The machine's own pull
    // drops its registration and returns S_OK, so Run records no failure; for an account or a
    // group these statuses go on to the general handling.
    if (m_sAccount.empty() && !m_bGroup && (status == 410 || status == 403)) {
        Manager()->ForgetMachineRegistration(m_sAccount);
        return S_OK;
    }
    if (!m_sAccount.empty() && !m_bGroup && status == 401) {
        m_bToken = false;
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (status == 200) {
        return HandleChangeList(reply);
    }
    if (status != 0) {
        mgr->ReportSyncError(6, HRESULT(status), nullptr);
    }
    return E_UNEXPECTED;
}

// The timestamp is demanded before anything is applied, because it becomes the next since value. A
// failure in the bags returns before any challenge is answered or the revision is stored.
HRESULT CSyncEntryGetChangesV2::HandleChangeList(const nb::GetChangeListResponse2& reply) {
    CNodeBankMgr* mgr = Manager()->Manager();
    if (!reply.has_timestamp()) {
        return NB_E_BAD_REPLY;
    }
    HRESULT hr = ApplyBags(reply);
    if (FAILED(hr)) {
        return hr;
    }

    bool answered = true;
    ChallengeAnswers answers;
    const uint32_t retryLimit = Manager()->Settings().challengeRetry;
    for (const nb::ChallengeRequest& request : reply.challenges()) {
        // One challenge is enough to keep the new revision from being stored, even if its answer
        // is dropped at the retry limit below.
        answered = false;
        ChallengeAnswer record;
        record.appId = request.app_id();
        const auto own = m_mapAnswers.find(record.appId);
        // The count travels with the answer, so the follow-up pull finds its own record for the
        // app id and adds one. With challengeRetry = 3, attempts 1 and 2 are sent back; on attempt
        // 3 the sinks are still asked, but 3 < 3 fails and the answer is dropped.
        record.attempt = 1 + (own != m_mapAnswers.end() ? own->second.attempt : 0);
        record.sessionId = request.has_session_id() ? request.session_id() : 0;
        std::string answer;
        const HRESULT hr = Manager()->NotifySecureSyncSinks(
            m_sAccount, record.appId, record.attempt, request.challenge(), &answer);
        if (hr != S_OK) {
            const HRESULT result = FAILED(hr) ? hr : E_ACCESSDENIED;
            Manager()->SetEntryResult(m_sAccount, 0, result);
            return result;
        }
        if (record.attempt < retryLimit) {
            record.answer = std::move(answer);
            answers[record.appId] = std::move(record);
        }
    }
    if (!answers.empty()) {
        Manager()->SetEntryResult(m_sAccount, 0, E_ACCESSDENIED);
        return Manager()->QueueSyncEntry(m_sAccount, m_bNotify, &answers, true, false, m_bGroup);
    }
    Manager()->SetSyncRequestMark(m_bGroup ? u"#" + m_sAccount : m_sAccount, false);
    if (answered) {
        const HRESULT hr =
            mgr->SetServerChangeRevision(m_bGroup ? m_sAccount : m_sAccount, reply.timestamp());
        // Not fatal: the next pull starts from the older revision and gets the same bags again,
        // and ApplyBag passes over the values of nodes whose server revision already covers them.
        if (FAILED(hr)) {
            TraceWarning(Source(), "Change revision of '%s' not stored (0x%08X)", m_sAccount,
                         uint32_t(hr));
        }
    }
    std::shared_ptr<ISyncEntry> push;
    hr = CSyncEntryPutChanges::Create(&push, m_sAccount, 1, m_bGroup);
    if (FAILED(hr)) {
        return hr;
    }
    return Manager()->Queue().AddBack(push, true);
}

// The bags are read, compared and written under one transaction of the
// account's database: a local save or deletion waits for it instead of
// landing between the comparison and the write, where the server's version
// would overwrite it or mark it as synced.
HRESULT CSyncEntryGetChangesV2::ApplyBags(const nb::GetChangeListResponse2& reply) {
    CNodeBankMgr* mgr = Manager()->Manager();
    if (reply.bags_size() == 0) {
        return S_OK;
    }
    HeldDatabases held;
    HRESULT hr = HoldNodeDatabase(mgr, NodePathOf(u"/"), &held);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<std::shared_ptr<CNode>> nodes;
    // ApplyBag only collects the nodes to write. S_OK and S_FALSE both mean go on with the next
    // bag; a failure abandons the list before PutNodes and the commit.
    for (const nb::ReadPBagResponse& bag : reply.bags()) {
        hr = ApplyBag(&nodes, bag);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (!nodes.empty()) {
        hr = mgr->PutNodes(&nodes, false, true, m_sAccount);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // Needed even when nodes is empty, as ApplyBag may have removed children or updated server
    // details in the held database.
    return CommitHeldDatabases(&held);
}

// Joins the bag path to the hive and, for a user's account, puts the result under that account's
// tree. One trailing slash is cut; the size test keeps a path that is just "/" from becoming
// empty.
std::u16string CSyncEntryGetChangesV2::NodePathOf(std::u16string_view bagPath) const {
    std::u16string localPath = m_sHivePath;
    AppendNodePath(localPath, bagPath);
    const bool machine = m_sAccount.empty() || m_bGroup;
    // The hive's own path is the account's root too, never the session's:
    // the service's session has no user.
    std::u16string nodePath =
        machine ? localPath : ToAllUsersPath(StoredNodePath(localPath), m_sAccount);
    if (nodePath.size() > 1 && nodePath.back() == u'/') {
        nodePath.pop_back();
    }
    return nodePath;
}

// Whether the node or one above it is deleted here and the deletion not yet
// pushed; the revision is the one the deletion saw.
bool CSyncEntryGetChangesV2::IsLocallyDeleted(const std::u16string& nodePath, uint64_t* revision) {
    CNodeBankMgr* mgr = Manager()->Manager();
    const std::u16string root = NodePathOf(u"/");
    // Walks up from the node and stops below the account's root, which is not tested itself. A
    // deletion has localMod -1, so for "/a/b/c" under the root a deleted "/a" is found on the
    // third step. The length test ends the walk even if a step leaves the root's branch.
    for (std::u16string path = nodePath;
         path.size() > root.size() && CompareNodePaths(path, root) != 0;
         path = GetParentNodePath(path)) {
        int32_t localMod = 0;
        if (SUCCEEDED(mgr->GetNodeDetails(path, revision, &localMod, nullptr, -1, true)) &&
            localMod == -1) {
            return true;
        }
    }
    *revision = 0;
    return false;
}

// Turns one bag into a node for ApplyBags to write, unless an earlier step ends it. S_OK without a
// node added means the bag was unusable, S_FALSE that the local values stand. New values wait in
// the node until PutNodes, while child removals go to the store at once.
HRESULT CSyncEntryGetChangesV2::ApplyBag(std::vector<std::shared_ptr<CNode>>* nodes,
                                         const nb::ReadPBagResponse& bag) {
    CNodeBankMgr* mgr = Manager()->Manager();
    if (!bag.has_attributes() || !bag.attributes().has_path() || bag.attributes().path().empty()) {
        return S_OK;
    }
    const nb::PropertyBagAttributes& attributes = bag.attributes();
    const std::optional<std::u16string> bagPath = Utf8ToUtf16(attributes.path());
    // A bag the tree cannot hold is left out and reported; the rest of the
    // change list still applies.
    if (!bagPath || !IsValidBagPath(*bagPath)) {
        mgr->ReportSyncError(6, E_INVALIDARG, bagPath ? bagPath->c_str() : u"");
        return S_OK;
    }
    const uint64_t modified = attributes.modified();

    std::u16string localPath = m_sHivePath;
    AppendNodePath(localPath, *bagPath);
    const bool machine = m_sAccount.empty() || m_bGroup;
    const std::u16string nodePath = NodePathOf(*bagPath);

    // A deletion here that is still to be pushed wins like a local edit: the
    // server's node is not brought back beside it (nor below it), or the
    // push would remove it from the service and leave it here.
    uint64_t revision = 0;
    if (IsLocallyDeleted(nodePath, &revision)) {
        // If the deletion saw revision 40, a bag at 55 carries a change it never saw and is
        // reported; a bag at 40 is not. The node stays deleted in both cases.
        if (revision < modified) {
            mgr->ReportSyncError(6, HRESULT(0x800704C7u), nodePath.c_str());
        }
        return S_FALSE;
    }

    std::shared_ptr<CNode> node;
    HRESULT hr = mgr->GetNode(nodePath, &node);
    if (hr == E_INVALIDARG) {
        // A path the tree does not accept (an instance that is not a
        // number): that bag is left out, like any other invalid one.
        mgr->ReportSyncError(6, hr, nodePath.c_str());
        return S_OK;
    }
    if (FAILED(hr)) {
        return hr;
    }
    const std::vector<std::u16string> childNames = ChildNamesOf(bag);
    if (modified != 0 && node->GetServerRevision() >= modified) {
        // The node's values are the service's already (its own push gave it
        // this revision), but not its children: another client may have
        // removed some between this store's last pull and that push.
        hr = RemoveAbsentChildren(nodePath, childNames);
        return FAILED(hr) ? hr : S_FALSE;
    }
    const std::u16string* user = machine ? nullptr : &m_sAccount;
    Manager()->BeginAccountRound(m_sAccount, true, false);
    CNotificationMgr::GetInstance().PostNodeSync(mgr, TimingBefore, user, localPath, node);
    node->SetServerRevision(modified);
    node->SetServerModified(true);
    // An empty bag for a top-level node asks for a full pull. The server revision goes back to 0
    // so that the revision check above does not pass the node over when that pull brings it again.
    if (bag.properties_size() == 0 && CountNodePathComponents(*bagPath) == 1) {
        Manager()->SetForceResync(m_bGroup ? u"#" + m_sAccount : m_sAccount);
        node->SetServerRevision(0);
    }

    std::vector<std::u16string> valueNames;
    for (const nb::Property& property : bag.properties()) {
        // A property this client cannot read is left out, never the list.
        if (vxschema::CheckPropertyType(property) != vxschema::PropertyTypeState::Known) {
            TraceWarning(Source(), "A property of unknown type in '%s' skipped", nodePath);
            continue;
        }
        // The children are taken from the bag on their own (childNames).
        if (property.type() == nb::Property::TID_REF) {
            continue;
        }
        const std::optional<std::u16string> name = Utf8ToUtf16(property.name());
        if (!name || name->empty() || name->size() > kMaxNodeNameChars) {
            continue;
        }
        HRESULT set = S_OK;
        switch (property.type()) {
            // Several service types share a local one: nil becomes a DWORD of 0, a bool a DWORD of
            // 0 or 1, a timestamp a QWORD. The push sends these back as TID_UINT32 and TID_UINT64.
            case nb::Property::TID_NIL:
                set = node->SetDwordValue(*name, 0);
                break;
            case nb::Property::TID_BOOL:
                set = node->SetDwordValue(*name, property.data_bool());
                break;
            case nb::Property::TID_STRING: {
                const std::optional<std::u16string> text = Utf8ToUtf16(property.data_string());
                set = text ? node->SetStringValue(*name, text->c_str()) : E_INVALIDARG;
                break;
            }
            case nb::Property::TID_UINT32:
                set = node->SetDwordValue(*name, property.data_uint32());
                break;
            case nb::Property::TID_UINT64:
                set = node->SetQwordValue(*name, property.data_uint64());
                break;
            case nb::Property::TID_TIMESTAMP:
                set = node->SetQwordValue(*name, property.data_timestamp());
                break;
            case nb::Property::TID_BINARY:
                set = node->SetBinaryValue(
                    *name, reinterpret_cast<const uint8_t*>(property.data_binary().data()),
                    uint32_t(property.data_binary().size()));
                break;
            default:
                break;
        }
        // Added even if setting the value failed: RemoveAbsentValues deletes each value missing
        // from this list, so a failed set would otherwise cost the old value too.
        valueNames.push_back(*name);
        if (FAILED(set)) {
            TraceWarning(Source(), "Value '%s' of '%s' not set (0x%08X)", *name, nodePath,
                         uint32_t(set));
        }
    }
    RemoveAbsentValues(*node, valueNames);

    // By now node holds the bag's values, so the local ones are opened again from the store. If
    // the open or the comparison fails, the two count as different. Any answer other than S_FALSE
    // or NB_E_CANCELLED goes on to write node.
    if (node->IsLocallyModified() && !node->IsNew()) {
        std::shared_ptr<CNode> local;
        bool same = false;
        if (SUCCEEDED(mgr->OpenNode(nodePath, &local)) &&
            SUCCEEDED(CompareNodeValues(*local, *node, &same)) && same) {
            // Equal: the server's version is taken.
        } else {
            const HRESULT answer = CNotificationMgr::GetInstance().PostValueSyncConflict(
                mgr, TimingBefore, user, localPath, nodePath, node, local);
            if (answer == S_FALSE) {
                // Nobody decided: the service's version is what every other
                // client of the account holds, so it is kept here too, and
                // the local edit it replaces is reported rather than pushed
                // over it.
                mgr->ReportSyncError(6, HRESULT(0x800704C7u), nodePath.c_str());
            } else if (answer == NB_E_CANCELLED) {
                // A watcher kept the local edit: it stays and will be pushed.
                // The node is known to the service now: a later local
                // deletion must be pushed, not dropped as never synced.
                uint64_t storedRevision = 0;
                int32_t storedLocalMod = 0;
                // storedLocalMod is written back unchanged, so the edit stays marked for the push
                // and only the revision moves. With 40 stored and a bag at 55 the node ends at 55,
                // and the same bag coming again passes over its values.
                if (SUCCEEDED(mgr->GetNodeDetails(nodePath, &storedRevision, &storedLocalMod,
                                                  nullptr, -1, false)) &&
                    storedLocalMod > 0 && storedRevision < modified) {
                    mgr->PathSetServerDetails(nodePath, modified, storedLocalMod, u"", -1);
                }
                // The watcher kept the values; the children are the service's.
                hr = RemoveAbsentChildren(nodePath, childNames);
                return FAILED(hr) ? hr : S_FALSE;
            }
        }
    }

    hr = RemoveAbsentChildren(nodePath, childNames);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Children of '%s' not removed (0x%08X)", nodePath, uint32_t(hr));
    }
    // PutNodes writes the node after the last bag, so the TimingAfter notice goes out before it is
    // stored. A failure from the children is still returned and stops ApplyBags before that write.
    nodes->push_back(node);
    CNotificationMgr::GetInstance().PostNodeSync(mgr, TimingAfter, user, localPath, node);
    return hr;
}

// Names are matched after Folded, so "Color" in the bag keeps a local "color". An empty list
// removes every value.
HRESULT CSyncEntryGetChangesV2::RemoveAbsentValues(CNode& node,
                                                   const std::vector<std::u16string>& names) {
    std::set<std::u16string> kept;
    for (const auto& name : names) {
        kept.insert(Folded(name));
    }
    for (const std::u16string& name : node.EnumValues()) {
        if (!kept.count(Folded(name))) {
            const HRESULT hr = node.DeleteValue(name);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

// Sends each local child that the bag does not name through RemoveSyncedChild, which spares local
// edits. Not-found answers count as success, both for a node that is not stored and for a child
// already gone.
HRESULT CSyncEntryGetChangesV2::RemoveAbsentChildren(const std::u16string& nodePath,
                                                     const std::vector<std::u16string>& names) {
    std::vector<std::u16string> children;
    HRESULT hr = Manager()->Manager()->EnumNodes(nodePath, false, &children);
    if (FAILED(hr)) {
        return hr == NB_E_PATH_NOT_FOUND || hr == NB_E_NOT_FOUND ? S_OK : hr;
    }
    std::set<std::u16string> kept;
    for (const auto& name : names) {
        kept.insert(Folded(name));
    }
    for (const std::u16string& child : children) {
        if (kept.count(Folded(child))) {
            continue;
        }
        std::u16string path = nodePath;
        AppendNodePath(path, child);
        hr = RemoveSyncedChild(path);
        if (FAILED(hr) && hr != NB_E_PATH_NOT_FOUND && hr != NB_E_NOT_FOUND) {
            return hr;
        }
    }
    return S_OK;
}

// A child the server no longer has goes, without a push, unless it or a node
// below it holds a local edit. Then only the edited nodes and the nodes above
// them stay, and go back to the service with their values; the rest of the
// subtree goes as the service's has.
HRESULT CSyncEntryGetChangesV2::RemoveSyncedChild(const std::u16string& path) {
    CNodeBankMgr* mgr = Manager()->Manager();
    std::vector<std::u16string> stored;
    HRESULT hr = mgr->PathGetDescendants(path, &stored, false, nullptr, -1);
    if (FAILED(hr)) {
        return hr;
    }
    const bool machine = m_sAccount.empty() || m_bGroup;
    std::vector<std::u16string> subtree{path};
    for (const std::u16string& each : stored) {
        std::u16string node = machine ? each : ToAllUsersPath(each, m_sAccount);
        while (node.size() > 1 && node.back() == u'/') {
            node.pop_back();
        }
        subtree.push_back(std::move(node));
    }
    // Takes each edited node and the nodes above it up to path. If path is "/a" and only "/a/b/c"
    // is edited, kept becomes "/a/b/c", "/a/b" and "/a". A node already in the set ends the climb
    // early, as those above it were added before.
    std::set<std::u16string> kept;
    for (const std::u16string& node : subtree) {
        uint64_t revision = 0;
        int32_t localMod = 0;
        if (FAILED(mgr->GetNodeDetails(node, &revision, &localMod, nullptr, -1, false)) ||
            localMod == 0) {
            continue;
        }
        for (std::u16string above = node;
             above.size() >= path.size() && kept.insert(Folded(above)).second &&
             CompareNodePaths(above, path) != 0;
             above = GetParentNodePath(above)) {
        }
    }
    if (kept.empty()) {
        return DropSubtree(path);
    }
    // Kept nodes without an edit get localMod 1, so the push sends them too. Other nodes are
    // dropped only where their parent is kept: with a clean "/a/d/e" in the example, "/a/d" is
    // dropped and takes "/a/d/e" along, which this loop then skips.
    for (const std::u16string& node : subtree) {
        if (kept.count(Folded(node))) {
            uint64_t revision = 0;
            int32_t localMod = 0;
            hr = mgr->GetNodeDetails(node, &revision, &localMod, nullptr, -1, false);
            if (SUCCEEDED(hr) && localMod == 0) {
                hr = mgr->PathSetServerDetails(node, revision, 1, u"", -1);
            }
        } else if (kept.count(Folded(GetParentNodePath(node)))) {
            hr = DropSubtree(node);
        }
        if (FAILED(hr) && hr != NB_E_PATH_NOT_FOUND && hr != NB_E_NOT_FOUND) {
            return hr;
        }
    }
    return S_OK;
}

// The subtree goes without a push: the service no longer has it.
HRESULT CSyncEntryGetChangesV2::DropSubtree(const std::u16string& path) {
    CNodeBankMgr* mgr = Manager()->Manager();
    HRESULT hr = mgr->DeleteNode(path);
    if (FAILED(hr)) {
        return hr;
    }
    const bool machine = m_sAccount.empty() || m_bGroup;
    // Purging the deletion records below path, and then path's own, keeps the push from sending
    // this removal to the service. For a user's account the listed paths must first be put under
    // its tree.
    std::vector<std::u16string> ghosts;
    mgr->PathGetDescendants(path, &ghosts, true, nullptr, -1);
    for (const std::u16string& ghost : ghosts) {
        mgr->PathPurgeDeletion(machine ? ghost : ToAllUsersPath(ghost, m_sAccount), nullptr, -1);
    }
    return mgr->PathPurgeDeletion(path, nullptr, -1);
}

}  // namespace Nimbol
