// Reading and changing single service items, and finding the item of a local
// file or folder by its id or in the full listing. Request bodies carry the
// item's id, parent and name, never its path: inside the client the path of
// an item may be a local one.
#include <map>

#include "include/EventLogWriter.h"

#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelClient.h"

namespace kavora = vxschema::kavora;
using namespace pyrel;

namespace {

// The item as it goes in a request body.
std::string BodyOf(const kavora::ServiceItem& item) {
    // The path is cleared on a copy, so the caller's item keeps it. MoveServiceItem and
    // RenameServiceItem depend on this: they hand the same item to the caller when the back end
    // answers with nothing.
    kavora::ServiceItem copy = item;
    copy.clear_path();
    return copy.SerializeAsString();
}

}  // namespace

// Fetches one item by its id. Like the other requests here it checks its arguments, fills a Call
// and leaves the exchange to Run, which gets the answer handler along with it. A refused argument
// or a missing token gives 5460, an answer that can't be parsed 5461, and 5462 is the code set for
// exceptions.
int32_t CPyrelClient::GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                         uint64_t itemId, kavora::ServiceItem* item,
                                         StrOut renewedToken, int32_t* httpStatus,
                                         int32_t* minorCode) {
    // Id 0 is refused because LookupFileItem uses it for an item whose id isn't known.
    if (baseUrl.empty() || endpointId.empty() || itemId == 0 || !item ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5460;
    }
    // This comes after the check of the out arguments because TokenMissing is handed httpStatus.
    if (TokenMissing(accessToken, httpStatus)) {
        return 5460;
    }
    Call call;
    call.url = baseUrl + u"/serviceitems/" + Decimal(itemId);
    call.name = u"GetServiceItemInfo";
    call.failureCode = 5461;
    call.exceptionCode = 5462;
    call.statistic = 27;
    // Call holds the addresses of the token and the endpoint id, not values of its own, so both
    // arguments have to outlive the Run below.
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // The handler captures by reference, call itself included, to read failureCode. It may only be
    // used while this frame is alive.
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        // Parsing goes into a local item first, so a broken answer leaves the caller's item as it
        // was.
        kavora::ServiceItem parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        // Done before the copy, so the caller gets the item with this step already applied.
        MakeParentPresent(parsed);
        *item = parsed;
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Fetches the root item, whose id the caller need not know. The failure and the exception code are
// both 5511, so the return value alone doesn't tell a broken answer from an exception, as 5461 and
// 5462 do in GetServiceItemInfo.
int32_t CPyrelClient::GetRootServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                         kavora::ServiceItem* item, StrOut renewedToken,
                                         int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || !item ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5510;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5510;
    }
    Call call;
    // Without an id the address stands for the root. CreateNewFolder uses the same address with
    // POST.
    call.url = baseUrl + u"/serviceitems";
    call.name = u"GetRootServiceItem";
    call.failureCode = 5511;
    call.exceptionCode = 5511;
    call.statistic = 31;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        // The answer is parsed straight into the caller's item, with no local in between, so read
        // the item only after a return of 0.
        if (!ParseAnswer(*item, answer)) {
            return call.failureCode;
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Gets the revisions of one item as a list of items and adds them to the caller's list.
int32_t CPyrelClient::GetServiceItemRevisions(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                              uint64_t itemId, ServiceItemList* revisions,
                                              StrOut renewedToken, int32_t* httpStatus,
                                              int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || itemId == 0 || !revisions ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5480;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5480;
    }
    Call call;
    call.url = baseUrl + u"/serviceitems/" + Decimal(itemId) + u"/revisions";
    call.name = u"GetServiceItemRevisions";
    call.failureCode = 5481;
    call.exceptionCode = 5481;
    call.statistic = 29;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ServiceItemList list;
        if (!ParseAnswer(list, answer)) {
            return call.failureCode;
        }
        // Entries are appended and what the list held stays: 2 entries before and 3 in the answer
        // make 5. A caller that wants this item's revisions alone has to pass an empty list. An
        // answer without revisions adds nothing and still counts as success.
        revisions->insert(revisions->end(), list.service_items().begin(),
                          list.service_items().end());
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Asks the back end to restore one revision of an item and returns the item it answers with. The
// revision number is sent unchecked; only the item id must not be 0.
int32_t CPyrelClient::RestoreServiceItemRevision(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                                 uint64_t itemId, uint64_t revision,
                                                 kavora::ServiceItem* item, StrOut renewedToken,
                                                 int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || itemId == 0 || !item ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5490;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5490;
    }
    Call call;
    // Item 42 and revision 3 give "/serviceitems/42/restore?revision=3" after the base address.
    call.url =
        baseUrl + u"/serviceitems/" + Decimal(itemId) + u"/restore?revision=" + Decimal(revision);
    call.name = u"RestoreServiceItemRevision";
    call.failureCode = 5491;
    call.exceptionCode = 5491;
    call.statistic = 30;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        if (!ParseAnswer(*item, answer)) {
            return call.failureCode;
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Sends the whole item, not just the changed fields, and returns the item as the back end answers
// it. An answer is required here: unlike a move or a rename, there is no branch that fills in for
// an empty one.
int32_t CPyrelClient::UpdateServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        const kavora::ServiceItem& item,
                                        kavora::ServiceItem* answerItem, StrOut renewedToken,
                                        int32_t* httpStatus, int32_t* minorCode) {
    // The id is part of the address, so an item without one can't be sent.
    if (baseUrl.empty() || endpointId.empty() || !item.has_id() || !answerItem ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5520;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5520;
    }
    Call call;
    call.method = u"PUT";
    call.url = baseUrl + u"/serviceitems/" + Decimal(item.id());
    call.name = u"UpdateServiceItem";
    call.failureCode = 5521;
    call.exceptionCode = 5521;
    call.statistic = 32;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = BodyOf(item);
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ServiceItem parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        MakeParentPresent(parsed);
        *answerItem = parsed;
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Creates a folder under parentId and returns the item the back end made of it. A parentId of 0 is
// let through; LookupFileItem takes a parent id of 0 for the top level.
int32_t CPyrelClient::CreateNewFolder(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      uint64_t parentId, StrIn folderName,
                                      kavora::ServiceItem* item, StrOut renewedToken,
                                      int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) {
    if (baseUrl.empty() || folderName.empty() || !item ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5530;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5530;
    }
    kavora::ServiceItem folder;
    folder.set_name(Utf8(folderName));
    folder.set_type(kavora::FOLDER);
    folder.set_parent_serviceitem_id(parentId);
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/serviceitems";
    call.name = u"CreateNewFolder";
    call.failureCode = 5531;
    call.exceptionCode = 5532;
    call.statistic = 33;
    call.attempt = attempt;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // BodyOf isn't needed: this item was built here and never had a path.
    call.body = folder.SerializeAsString();
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        if (!ParseAnswer(*item, answer)) {
            return call.failureCode;
        }
        return 0;
    };
    // A 410 (the parent is gone) is a failure like any other: there is no
    // folder to record.
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    // The log line says CreateNewServiceItem while the call is named CreateNewFolder, so search
    // the log for the former. The early returns above write no line.
    LogEventInformation(u"CreateNewServiceItem for %s returned with retcode: %d, http response: %d",
                        folderName, result, *httpStatus);
    return result;
}

// Moves an item by sending it back with another parent id. The new parent comes as a pointer: null
// is refused, while a value of 0 is let through.
int32_t CPyrelClient::MoveServiceItem(StrIn baseUrl, StrIn accessToken,
                                      const kavora::ServiceItem& item, const uint64_t* newParentId,
                                      StrIn endpointId, kavora::ServiceItem* answerItem,
                                      StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                      uint32_t attempt) {
    if (baseUrl.empty() || endpointId.empty() || item.id() == 0 || !newParentId || !answerItem ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5540;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5540;
    }
    // The changed copy serves twice: as the request body, and as the result if the answer is
    // empty.
    kavora::ServiceItem moved = item;
    moved.set_parent_serviceitem_id(*newParentId);
    Call call;
    call.method = u"PUT";
    // Moving and renaming add this parameter; UpdateServiceItem sends its PUT to the same address
    // without it.
    call.url = baseUrl + u"/serviceitems/" + Decimal(item.id()) + u"?BLOCK=true";
    call.name = u"MoveServiceItem";
    call.failureCode = 5541;
    call.exceptionCode = 5541;
    call.statistic = 34;
    call.attempt = attempt;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = BodyOf(moved);
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        if (answer.empty()) {
            // The back end took the move without telling: the item now sits
            // in its new parent.
            TraceInfo(kTrace, u"MoveServiceItem: empty answer for %I64u", item.id());
            *answerItem = moved;
        } else {
            // An answer with content takes precedence over the local copy, as it holds the item as
            // the back end has it now.
            if (!ParseAnswer(*answerItem, answer)) {
                return call.failureCode;
            }
        }
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(u"MoveServiceItem for %I64u returned with retcode: %d, http response: %d",
                        item.id(), result, *httpStatus);
    return result;
}

// Renames an item by sending it back under its new name. If the answer is empty, the result is put
// together here from the item passed in, the new name and a path rebuilt to match.
int32_t CPyrelClient::RenameServiceItem(StrIn baseUrl, StrIn accessToken,
                                        const kavora::ServiceItem& item, StrIn newName,
                                        StrIn endpointId, kavora::ServiceItem* answerItem,
                                        StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode, uint32_t attempt) {
    if (baseUrl.empty() || newName.empty() || endpointId.empty() || item.id() == 0 || !answerItem ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5550;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5550;
    }
    // The original item stays unchanged because its old path is needed again when the answer is
    // empty.
    kavora::ServiceItem renamed = item;
    renamed.set_name(Utf8(newName));
    Call call;
    call.method = u"PUT";
    call.url = baseUrl + u"/serviceitems/" + Decimal(item.id()) + u"?BLOCK=true";
    call.name = u"RenameServiceItem";
    call.failureCode = 5551;
    call.exceptionCode = 5551;
    call.statistic = 35;
    call.attempt = attempt;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = BodyOf(renamed);
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        if (!answer.empty()) {
            if (!ParseAnswer(*answerItem, answer)) {
                return call.failureCode;
            }
            return 0;
        }
        TraceInfo(kTrace, u"RenameServiceItem: empty answer for %I64u", item.id());
        // Swaps the last part of the path for the new name. With the path "C:\Sync\a.txt" and the
        // new name "b.txt", the cut is at 7, "C:\Sync" remains, and the result is "C:\Sync\b.txt".
        std::u16string path = Wide(item.path());
        const size_t cut = path.rfind(u'\\');
        path = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
        // The separator was cut off with the old name and has to go back, unless the rest still
        // ends in one. Testing for empty first matters, since back() on an empty string is
        // undefined.
        if (path.empty() || path.back() != u'\\') {
            path.push_back(u'\\');
        }
        // The body was serialised before Run, so this path reaches the caller only and never the
        // request.
        renamed.set_path(Utf8(path + newName));
        *answerItem = renamed;
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(u"RenameServiceItem for %I64u returned with retcode: %d, http response: %d",
                        item.id(), result, *httpStatus);
    return result;
}

// Deletes an item, for good or not as hardDelete says, and reports the quota that the back end
// sends along.
int32_t CPyrelClient::DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        uint64_t itemId, bool hardDelete, uint64_t* quota,
                                        StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode, uint32_t attempt) {
    if (baseUrl.empty() || endpointId.empty() || itemId == 0 || !quota ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5470;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5470;
    }
    Call call;
    call.method = u"DELETE";
    // The flag is written out in both cases, so the request never relies on a default of the back
    // end.
    call.url = baseUrl + u"/serviceitems/" + Decimal(itemId) + u"?hard_delete=" +
               (hardDelete ? u"true" : u"false");
    call.name = u"DeleteServiceItem";
    call.failureCode = 5471;
    call.exceptionCode = 5472;
    call.statistic = 28;
    call.attempt = attempt;
    call.types = false;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // The result is in a header, so the answer's body is ignored. The caller's quota is written
    // only here and keeps its old value if the handler isn't reached.
    call.onSuccess = [&](HttpRequest& request, const std::string&) {
        *quota = ParseUInt64(request.GetHeader(u"x-kavora-quota"));
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"Delete for service item: %I64u returned with retcode: %d, http response: %d and minor "
        u"code: %d",
        itemId, result, *httpStatus, *minorCode);
    return result;
}

// Short form for a first attempt that isn't a hard delete.
int32_t CPyrelClient::DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        uint64_t itemId, uint64_t* quota, StrOut renewedToken,
                                        int32_t* httpStatus, int32_t* minorCode) {
    return DeleteServiceItem(baseUrl, accessToken, endpointId, itemId, false, quota, renewedToken,
                             httpStatus, minorCode, 0);
}

// Finds the item of a local file. With a known id that item is fetched directly; otherwise the
// full listing is searched for a file with the same name in the same parent folder. The renewed
// token and the status codes stay in locals, so the caller gets only the return code and the item.
int32_t CPyrelClient::LookupFileItem(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                     StrIn syncRoot, const kavora::ServiceItem& known,
                                     StrIn endpointId, kavora::ServiceItem* item) {
    std::u16string token;
    int32_t status = 0;
    int32_t minor = 0;
    // A known id settles the matter: if the fetch fails, its code is returned and the listing
    // isn't tried.
    if (known.id() != 0) {
        kavora::ServiceItem answer;
        const int32_t result = GetServiceItemInfo(baseUrl, accessToken, endpointId, known.id(),
                                                  &answer, &token, &status, &minor);
        // The item may be null, for a caller that only wants to know whether the item exists.
        if (result == 0 && item) {
            *item = answer;
        }
        return result;
    }
    ServiceItemList files;
    ServiceItemList folders;
    uint64_t quota = 0;
    std::u16string lastModified;
    if (const int32_t result =
            GetServiceItemListing(baseUrl, accessToken, std::u16string(), endpointId, &files,
                                  &folders, &quota, &token, &lastModified, &status, &minor, 0)) {
        return result;
    }
    // An empty listing and a listing without a match both give 5370.
    if (files.empty()) {
        return 5370;
    }
    // The local path is split into a name and a parent, because files are matched by name and
    // parent id, not by a path of their own.
    const std::u16string name = GetItemName(localPath);
    const std::u16string parent =
        GetServerPath(GetServerParentPath(GetParentPath(localPath), syncRoot), u"\\", true);
    // Folders by id once, rather than a scan of them per file.
    std::map<uint64_t, const kavora::ServiceItem*> folderById;
    // The map points into folders, which must not change while the map is in use. If an id came
    // twice, emplace would keep the first folder.
    for (const kavora::ServiceItem& folder : folders) {
        folderById.emplace(folder.id(), &folder);
    }
    for (const kavora::ServiceItem& file : files) {
        // The name must match exactly, case included. It is only a first filter, as files in
        // different folders may share a name.
        if (Wide(file.name()) != name) {
            continue;
        }
        bool match = false;
        // A file at the top level may have parent id 0, for which no folder has to be listed.
        if (parent == u"/") {
            match = file.parent_serviceitem_id() == 0;
        }
        // Also tried for "/" when the parent id isn't 0, so a listed folder with that path matches
        // as well. For example, a file with parent id 7 matches the parent "/docs" if folder 7 has
        // the path "/docs". A parent id that isn't in the listing is no match.
        if (!match) {
            const auto found = folderById.find(file.parent_serviceitem_id());
            match = found != folderById.end() && Wide(found->second->path()) == parent;
        }
        if (match) {
            if (item) {
                *item = file;
            }
            return 0;
        }
    }
    return 5370;
}

// Finds the item of a local folder, by its id if known has one, otherwise by its path in the full
// listing. Unlike LookupFileItem it passes the renewed token and the status codes on to the
// caller.
int32_t CPyrelClient::LookupFolderItem(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                       StrIn syncRoot, const kavora::ServiceItem& known,
                                       StrIn endpointId, kavora::ServiceItem* item,
                                       StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                       uint32_t attempt) {
    if (known.has_id()) {
        kavora::ServiceItem answer;
        const int32_t result = GetServiceItemInfo(baseUrl, accessToken, endpointId, known.id(),
                                                  &answer, renewedToken, httpStatus, minorCode);
        // The item is filled only from an answer that has a name. Without one the return value is
        // still 0 and the item keeps its old content.
        if (result == 0 && !answer.name().empty() && item) {
            *item = answer;
        }
        return result;
    }
    ServiceItemList files;
    ServiceItemList folders;
    uint64_t quota = 0;
    std::u16string lastModified;
    // The attempt number goes to the listing only; GetServiceItemInfo takes none.
    if (const int32_t result = GetServiceItemListing(
            baseUrl, accessToken, std::u16string(), endpointId, &files, &folders, &quota,
            renewedToken, &lastModified, httpStatus, minorCode, attempt)) {
        return result;
    }
    if (folders.empty()) {
        return 5381;
    }
    // Worked out once before the loop and kept in UTF-8, so each folder's path can be compared as
    // it stands, without converting it. Folders in the listing carry their own path, so no search
    // by parent is needed.
    const std::string wanted =
        Utf8(GetServerPath(GetServerPath(localPath, syncRoot, true), u"\\", true));
    for (const kavora::ServiceItem& folder : folders) {
        if (folder.path() == wanted) {
            if (item) {
                *item = folder;
            }
            return 0;
        }
    }
    return 5381;
}
