// Listings: the delta listing since an opaque change mark, the full listing
// and the listing of one folder.
#include <httplib.h>

#include <algorithm>

#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace testbed {

bool Testbed::RouteListings(Call& call) {
    const auto& parts = call.parts;
    if (parts.empty() || parts[0] != "listings" || call.req.method != "GET")
        return false;
    // AuthorizeVault has written the error answer when it fails, so true here means "answered",
    // not "authorized".
    if (!AuthorizeVault(call))
        return true;
    const uint64_t vaultId = call.vault->id;
    // AuthorizeVault locks this same mutex and lets go of it before returning, so the lock can
    // only be taken after it. Holding it to the end makes the mark, the quota and the entries
    // describe one state.
    std::lock_guard lock(state.mutex);
    // The change mark is the change log's sequence number: monotonic, and no
    // change within one second can fall between two listings. A mark this
    // server never gave (another server's, a date) lists from the start.
    const std::string mark = std::to_string(state.LastSeq());
    call.res.set_header("x-kavora-quota", std::to_string(state.UsedBytes(vaultId)));

    if (parts.size() == 2 && parts[1] == "delta") {
        uint64_t since = 0;
        const std::string asked = call.req.get_header_value("If-Modified-Since");
        // With a last sequence number of 40, "35" lists what came after 35, while "41" leaves
        // since at 0.
        if (const auto seq = ParseDecimal(asked); seq && *seq <= state.LastSeq())
            since = *seq;
        const auto changes = state.ChangesSince(vaultId, since);
        call.res.set_header("Last-Modified", mark);
        const bool extra = IsFault(call, FaultKind::ExtraEntries);
        // Only a client that gave a usable mark can be told "not modified"; without one, an empty
        // vault gets a 200 with a count of 0.
        if (since != 0 && changes.empty() && !extra) {
            call.res.status = 304;
            return true;
        }
        kavora::ServiceItemRevisionList list;
        for (const Change* change : changes) *list.add_revisions() = change->revision;
        // The fault's body is itself a serialized revision list. It is merged before the sort and
        // the count, so the extra entries take their place by time and are counted.
        if (extra) {
            kavora::ServiceItemRevisionList added;
            added.ParseFromString(call.fault->body);
            for (const auto& revision : added.revisions()) *list.add_revisions() = revision;
        }
        // A stable sort keeps revisions with an equal changed_at in the order they were added to
        // the list.
        std::stable_sort(
            list.mutable_revisions()->begin(), list.mutable_revisions()->end(),
            [](const auto& a, const auto& b) { return a.changed_at() < b.changed_at(); });
        list.set_count(uint64_t(list.revisions_size()));
        ReplyMessage(call, 200, list);
        return true;
    }

    // GET /listings?recursive=true[&start_date=d]: every live item, folders
    // with a trailing '/'.
    uint64_t folderId = 0;
    bool recursive = call.req.get_param_value("recursive") == "true";
    if (parts.size() == 2 && !parts[1].empty()) {
        const auto id = IdPart(call, 1);
        if (!id)
            return ReplyError(call, 400, 0, "bad folder id"), true;
        if (!state.IsLiveFolder(vaultId, *id))
            return ReplyError(call, 404, 0, "no such folder"), true;
        folderId = *id;
    } else if (parts.size() > 2) {
        return false;
    }
    const bool full = parts.size() == 1;
    const std::string startDate = call.req.get_param_value("start_date");
    // A start date that does not parse counts as 0, which filters nothing out.
    const uint64_t since = startDate.empty() ? 0 : ParseDecimal(startDate).value_or(0);
    kavora::ServiceItemList list;
    for (uint64_t id : state.ItemsOf(vaultId)) {
        const Item* item = state.FindItem(vaultId, id);
        const kavora::ServiceItem& cur = item->Current();
        if (cur.deleted() || cur.updated_at() < since)
            continue;
        // Recursive takes items at any depth but not the folder itself; otherwise only direct
        // children match. A folderId of 0 stands for the top of the vault.
        const bool below = recursive ? state.IsInside(vaultId, id, folderId) && id != folderId
                                     : cur.parent_serviceitem_id() == folderId;
        if (!below)
            continue;
        // A copy, so the slash added below does not reach the stored item.
        kavora::ServiceItem meta = state.Fresh(*item);
        if (full && meta.type() == kavora::FOLDER)
            meta.set_path(meta.path() + "/");
        *list.add_service_items() = meta;
    }
    list.set_count(uint64_t(list.service_items_size()));
    if (full)
        call.res.set_header("Last-Modified", mark);
    ReplyMessage(call, 200, list);
    return true;
}

}  // namespace testbed
