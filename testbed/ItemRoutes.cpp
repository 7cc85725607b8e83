// Service items: the root, one item, its revisions, restore, update (move and
// rename), create folder and delete.
#include <httplib.h>

#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace testbed {

namespace {

// The root is built for each reply rather than looked up. Its id is 0, and a parent id of 0 in the
// code below means the root.
kavora::ServiceItem RootItem(uint64_t vaultId) {
    kavora::ServiceItem root;
    root.set_id(0);
    root.set_service_id(vaultId);
    root.set_type(kavora::FOLDER);
    root.set_name("");
    root.set_path("/");
    root.set_parent_serviceitem_id(0);
    return root;
}

// Marks an item and everything below it deleted, children first.
void DeleteTree(State& state, uint64_t vaultId, uint64_t id) {
    for (uint64_t child : state.ItemsOf(vaultId)) {
        Item* item = state.FindItem(vaultId, child);
        // Children already deleted are passed over, so they are not committed as deleted again.
        // For folder 5 holding folder 6 holding file 7, the commits come in the order 7, 6, 5.
        if (item && !item->Current().deleted() && item->Current().parent_serviceitem_id() == id) {
            DeleteTree(state, vaultId, child);
        }
    }
    // The caller holds state.mutex and has found id already, so the lookup is not checked. The
    // last blob goes along with the commit, as only the metadata changes.
    Item* item = state.FindItem(vaultId, id);
    kavora::ServiceItem meta = item->Current();
    meta.set_deleted(true);
    state.Commit(vaultId, meta, kavora::DELETED, item->revisions.back().blob);
}

}  // namespace

// True means the call is dealt with, errors included; false means that the path or the method is
// not handled here. The order matters: authorization comes before call.vault is used, and the lock
// before the item lookup that the later branches share.
bool Testbed::RouteItems(Call& call) {
    const std::string& method = call.req.method;
    const auto& parts = call.parts;
    if (parts.empty() || parts[0] != "serviceitems")
        return false;
    if (!AuthorizeVault(call))
        return true;
    const uint64_t vaultId = call.vault->id;

    // GetRootServiceItem and CreateNewFolder.
    if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty())) {
        if (method == "GET") {
            ReplyMessage(call, 200, RootItem(vaultId));
            return true;
        }
        if (method != "POST")
            return false;
        kavora::ServiceItem input;
        if (!ReadMessage(call, &input))
            return true;
        if (input.type() != kavora::FOLDER) {
            // The comma operator sends the error and still makes the result true, since an error
            // answer also counts as handled.
            return ReplyError(call, 400, 0, "only folders are made here"), true;
        }
        if (!IsSafeName(input.name()))
            return ReplyError(call, 400, 0, "bad folder name"), true;
        // Taken once the body is read, so that a slow sender does not hold up other requests. The
        // checks and the commit share one hold of the lock, or two requests could both find the
        // same name free.
        std::lock_guard lock(state.mutex);
        // Parent 0 is the root and needs no lookup. An unknown id or a file as the parent gives
        // 404, a deleted folder 410.
        const uint64_t parentId = input.parent_serviceitem_id();
        const Item* parent = parentId ? state.FindItem(vaultId, parentId) : nullptr;
        if (parentId && (!parent || parent->Current().type() != kavora::FOLDER)) {
            return ReplyError(call, 404, 0, "no such parent folder"), true;
        }
        if (parent && parent->Current().deleted()) {
            return ReplyError(call, 410, 0, "the parent folder is gone"), true;
        }
        if (state.FindLiveChild(vaultId, parentId, input.name())) {
            return ReplyError(call, 409, 0, "the name is taken"), true;
        }
        // Built anew rather than copied from input, so that an id, path or size sent by the client
        // has no effect.
        kavora::ServiceItem meta;
        meta.set_type(kavora::FOLDER);
        meta.set_name(input.name());
        meta.set_parent_serviceitem_id(parentId);
        meta.set_deleted(false);
        meta.set_size(0);
        ReplyMessage(call, 200, state.Commit(vaultId, meta, kavora::CREATED, ""));
        return true;
    }

    const auto id = IdPart(call, 1);
    if (!id) {
        // No later step reads the body on this path, and on a kept connection its bytes could be
        // taken for the start of the next request.
        DrainBody(call);
        return ReplyError(call, 400, 0, "bad item id"), true;
    }
    // Held to the end of the function, because item points into the shared state and the checks
    // must still be true when the commit runs.
    std::lock_guard lock(state.mutex);
    Item* item = state.FindItem(vaultId, *id);
    if (!item) {
        DrainBody(call);
        return ReplyError(call, 404, 0, "no such item"), true;
    }

    if (parts.size() == 3 && parts[2] == "revisions" && method == "GET") {
        kavora::ServiceItemList list;
        for (const Revision& r : item->revisions) *list.add_service_items() = r.meta;
        list.set_count(uint64_t(list.service_items_size()));
        ReplyMessage(call, 200, list);
        return true;
    }
    // The client restores with a GET.
    if (parts.size() == 3 && parts[2] == "restore" && method == "GET") {
        // Revisions are numbered from 1: with five of them, 3 selects index 2, while 0, 6 or a
        // value that is no number gives 404.
        const auto revision = ParseDecimal(QueryParam(call, "revision"));
        if (!revision || *revision == 0 || *revision > item->revisions.size()) {
            return ReplyError(call, 404, 0, "no such revision"), true;
        }
        const Revision& old = item->revisions[size_t(*revision - 1)];
        // Starts from the current metadata, so the item keeps the name and parent it has now. The
        // old revision supplies the blob and, for a file, the size and time.
        kavora::ServiceItem meta = item->Current();
        if (!state.IsLiveFolder(vaultId, meta.parent_serviceitem_id())) {
            return ReplyError(call, 409, 0, "the parent folder is gone"), true;
        }
        const Item* sibling =
            state.FindLiveChild(vaultId, meta.parent_serviceitem_id(), meta.name());
        // A live item finds itself under its own name, which is no conflict; only another item
        // there blocks the restore.
        if (sibling && sibling != item)
            return ReplyError(call, 409, 0, "the name is taken"), true;
        if (meta.type() == kavora::FILE) {
            // The current size is taken off when the item is live, as the restored content
            // replaces it. With 900 used, a quota of 1000, a current size of 200 and an old size
            // of 250, a live file needs 700 + 250 = 950 and fits; a deleted one needs 900 + 250 =
            // 1150 and gets 413. Reaching the quota exactly is allowed.
            const uint64_t used = state.UsedBytes(vaultId) - (meta.deleted() ? 0 : meta.size());
            if (used + old.meta.size() > call.vault->quotaBytes) {
                return ReplyError(call, 413, 0, "over quota"), true;
            }
            meta.set_size(old.meta.size());
            meta.set_os_updated_at(old.meta.os_updated_at());
        }
        // Restoring also brings a deleted item back, which is why the parent, the name and the
        // quota are checked first.
        meta.set_deleted(false);
        ReplyMessage(call, 200, state.Commit(vaultId, meta, kavora::RESTORED, old.blob));
        return true;
    }
    if (parts.size() != 2)
        return false;
    if (method == "GET") {
        // A deleted item is still answered here with 200, whereas DELETE and PUT give 410 for it.
        ReplyMessage(call, 200, state.Fresh(*item));
        return true;
    }
    if (method == "DELETE") {
        if (item->Current().deleted())
            return ReplyError(call, 410, 0, "already deleted"), true;
        DeleteTree(state, vaultId, *id);
        // Computed after the whole tree is marked, so that the header gives the usage that is
        // left.
        call.res.set_header("x-kavora-quota", std::to_string(state.UsedBytes(vaultId)));
        ReplyText(call, 200, "");
        return true;
    }
    if (method != "PUT")
        return false;

    // UpdateServiceItem, MoveServiceItem and RenameServiceItem: only the
    // name and the parent are taken from the body; its path is the client's
    // own and is ignored.
    kavora::ServiceItem input;
    if (!ReadMessage(call, &input))
        return true;
    kavora::ServiceItem meta = item->Current();
    if (meta.deleted())
        return ReplyError(call, 410, 0, "the item is gone"), true;
    // A field missing from the body keeps its current value, so a rename need not send the parent,
    // nor a move the name.
    const std::string name = input.has_name() ? input.name() : meta.name();
    const uint64_t parentId = input.has_parent_serviceitem_id() ? input.parent_serviceitem_id()
                                                                : meta.parent_serviceitem_id();
    if (!IsSafeName(name))
        return ReplyError(call, 400, 0, "bad name"), true;
    const bool renamed = name != meta.name();
    const bool moved = parentId != meta.parent_serviceitem_id();
    // Nothing changes, so the item is answered without a commit. This also keeps an item from
    // meeting itself in the name check below.
    if (!renamed && !moved) {
        ReplyMessage(call, 200, state.Fresh(*item));
        return true;
    }
    if (moved) {
        const Item* parent = parentId ? state.FindItem(vaultId, parentId) : nullptr;
        if (parentId && (!parent || parent->Current().type() != kavora::FOLDER ||
                         parent->Current().deleted())) {
            return ReplyError(call, 404, 0, "no such target folder"), true;
        }
        // With folder 6 inside folder 5, moving 5 into 6 would cut both off from the root in a
        // loop of parents. Files hold no children and skip the check.
        if (meta.type() == kavora::FOLDER && state.IsInside(vaultId, parentId, *id)) {
            return ReplyError(call, 403, 0, "a folder cannot move into itself"), true;
        }
    }
    // Looks up the final name under the final parent, so that a move with a rename is judged by
    // where the item ends up, not by the steps between.
    if (state.FindLiveChild(vaultId, parentId, name)) {
        return ReplyError(call, 409, 0, "the name is taken"), true;
    }
    meta.set_name(name);
    meta.set_parent_serviceitem_id(parentId);
    // A request that changes both is one commit with one change type: a new name and parent give
    // MOVE_RENAMED, a new parent alone MOVED, a new name alone RENAMED.
    const kavora::ChangeType change =
        renamed && moved ? kavora::MOVE_RENAMED : (moved ? kavora::MOVED : kavora::RENAMED);
    const kavora::ServiceItem result =
        state.Commit(vaultId, meta, change, item->revisions.back().blob);
    ReplyMessage(call, 200, result);
    return true;
}

}  // namespace testbed
