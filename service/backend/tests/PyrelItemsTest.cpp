// Service item operations, the lookups, the listings and the delta listing
// against the testbed.
#include <gtest/gtest.h>

#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

// Adds folder creation to the fixture. SetUp makes a new account and endpoint id for each test,
// which is why the tests can expect exact numbers of listed items and logged requests.
class PyrelItemsTest : public PyrelFixture {
protected:
    // Parent 0 is the top level. The check is an EXPECT because gtest's ASSERT macros need a
    // function returning void; after a failure the caller still gets an item, so a test that
    // depends on the folder checks its id first.
    kavora::ServiceItem Folder(const std::u16string& name, uint64_t parent = 0) {
        kavora::ServiceItem folder;
        EXPECT_EQ(m_client->CreateNewFolder(m_base, m_token, m_endpointId, parent, name, &folder,
                                            &m_renewed, &m_status, &m_minor, 0),
                  0)
            << m_status;
        return folder;
    }
};

// One folder and one file go through all the steps, so their order matters: the file is moved out
// before the folder is deleted, and the deleted folder's id then serves as the parent that is
// gone.
TEST_F(PyrelItemsTest, CreateReadRenameMoveRestoreDelete) {
    const kavora::ServiceItem folder = Folder(u"docs");
    ASSERT_NE(folder.id(), 0u);
    EXPECT_EQ(folder.type(), kavora::FOLDER);
    const kavora::ServiceItem file = Upload("a.txt", "first", folder.id());
    ASSERT_EQ(file.parent_serviceitem_id(), folder.id());

    kavora::ServiceItem info;
    ASSERT_EQ(m_client->GetServiceItemInfo(m_base, m_token, m_endpointId, folder.id(), &info,
                                           &m_renewed, &m_status, &m_minor),
              0);
    // A top-level item's parent comes back present, as 0.
    EXPECT_TRUE(info.has_parent_serviceitem_id());
    // The getter also returns 0 for a field that was never set, so this value means something only
    // together with the presence check above.
    EXPECT_EQ(info.parent_serviceitem_id(), 0u);

    // The body of a rename never carries a local path.
    kavora::ServiceItem local = file;
    local.set_path("C:\\Users\\ann\\Orve\\docs\\a.txt");
    kavora::ServiceItem renamed;
    ASSERT_EQ(m_client->RenameServiceItem(m_base, m_token, local, u"b.txt", m_endpointId, &renamed,
                                          &m_renewed, &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(renamed.name(), "b.txt");
    // The log is read before the move below, so only requests up to the rename can match. The
    // needle holds method, tab, path and query, so a rename sent without BLOCK=true would not be
    // counted.
    const auto puts =
        Logged("PUT\t/pyrel/serviceitems/" + std::to_string(file.id()) + "?BLOCK=true");
    ASSERT_EQ(puts.size(), 1u);

    const uint64_t root = 0;
    // The move starts from the server's answer to the rename, which already has the new name, not
    // from the item first uploaded.
    kavora::ServiceItem moved;
    ASSERT_EQ(m_client->MoveServiceItem(m_base, m_token, renamed, &root, m_endpointId, &moved,
                                        &m_renewed, &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(moved.parent_serviceitem_id(), 0u);

    // Revisions are appended to what the caller holds.
    Write("b.txt", "second");
    kavora::ServiceItem updated;
    const uint64_t id = file.id();
    ASSERT_EQ(m_client->UpdateFile(nullptr, m_base, m_token, Path("b.txt"), &id, m_endpointId,
                                   &updated, &m_renewed, &m_status, &m_minor),
              0);
    // The list starts with one blank entry. The upload and the update give at least two revisions,
    // so appending leaves 1 + 2 = 3 entries or more.
    ServiceItemList revisions(1);
    ASSERT_EQ(m_client->GetServiceItemRevisions(m_base, m_token, m_endpointId, id, &revisions,
                                                &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_GE(revisions.size(), 3u);
    kavora::ServiceItem restored;
    // Going back to revision 1 keeps the item: the answer has the same id, not that of a new file.
    ASSERT_EQ(m_client->RestoreServiceItemRevision(m_base, m_token, m_endpointId, id, 1, &restored,
                                                   &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(restored.id(), id);

    kavora::ServiceItem changed = restored;
    changed.set_path("/some/local/thing");
    kavora::ServiceItem answer;
    ASSERT_EQ(m_client->UpdateServiceItem(m_base, m_token, m_endpointId, changed, &answer,
                                          &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_TRUE(answer.has_parent_serviceitem_id());

    uint64_t quota = 99;
    ASSERT_EQ(m_client->DeleteServiceItem(m_base, m_token, m_endpointId, folder.id(), &quota,
                                          &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(
        Logged("DELETE\t/pyrel/serviceitems/" + std::to_string(folder.id()) + "?hard_delete=false")
            .size(),
        1u);
    // A folder in a parent that is gone (410) is a failure, nothing recorded.
    kavora::ServiceItem none;
    // A marker value: if the failed call cleared or filled its output, this name would be lost.
    none.set_name("untouched");
    EXPECT_EQ(m_client->CreateNewFolder(m_base, m_token, m_endpointId, folder.id(), u"sub", &none,
                                        &m_renewed, &m_status, &m_minor, 0),
              5531);
    EXPECT_EQ(m_status, 410);
    EXPECT_EQ(none.name(), "untouched");
    kavora::ServiceItem rootItem;
    ASSERT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &rootItem, &m_renewed,
                                           &m_status, &m_minor),
              0);
}

// Both files are named b.txt, one in the folder and one at the top level, so a lookup that went by
// name alone could return the wrong one. The ids tell them apart.
TEST_F(PyrelItemsTest, ListingsAndLookups) {
    const kavora::ServiceItem folder = Folder(u"f");
    const kavora::ServiceItem inner = Upload("b.txt", "inner", folder.id());
    const kavora::ServiceItem top = Upload("b.txt", "top");

    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string lastModified;
    ASSERT_EQ(
        m_client->GetServiceItemListing(m_base, m_token, u"", m_endpointId, &files, &folders,
                                        &quota, &m_renewed, &lastModified, &m_status, &m_minor, 0),
        0);
    // The file inside the folder is counted too, so this listing covers the whole tree: two files
    // and one folder.
    EXPECT_EQ(files.size(), 2u);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path(), "/f/");
    EXPECT_GT(quota, 0u);

    ServiceItemList below, belowFolders;
    // Id 0 with the recursive flag set asks for everything below the root. The request then has no
    // id in its path, as the log check shows.
    ASSERT_EQ(m_client->GetServiceItemInfo(m_base, m_token, m_endpointId, 0, &below, &belowFolders,
                                           &m_renewed, &m_status, &m_minor, true, 0),
              0);
    EXPECT_EQ(Logged("GET\t/pyrel/listings/?recursive=true").size(), 1u);
    EXPECT_EQ(below.size(), 2u);
    // Without the recursive flag, and starting at the folder, only the inner file comes back; the
    // top-level b.txt must not appear.
    ServiceItemList one, oneFolders;
    ASSERT_EQ(m_client->GetServiceItemInfo(m_base, m_token, m_endpointId, folder.id(), &one,
                                           &oneFolders, &m_renewed, &m_status, &m_minor, false, 0),
              0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id(), inner.id());

    // Lookups turn a local path into a place below this root: C:\Sync\f\b.txt is b.txt in folder
    // f, and C:\Sync\b.txt is the top-level one. The item passed as unknown has nothing set, so
    // the path alone must lead to the result.
    const std::u16string root = u"C:\\Sync";
    kavora::ServiceItem unknown, found;
    ASSERT_EQ(m_client->LookupFileItem(m_base, m_token, u"C:\\Sync\\f\\b.txt", root, unknown,
                                       m_endpointId, &found),
              0);
    EXPECT_EQ(found.id(), inner.id());
    ASSERT_EQ(m_client->LookupFileItem(m_base, m_token, u"C:\\Sync\\b.txt", root, unknown,
                                       m_endpointId, &found),
              0);
    EXPECT_EQ(found.id(), top.id());
    EXPECT_EQ(m_client->LookupFileItem(m_base, m_token, u"C:\\Sync\\f\\none.txt", root, unknown,
                                       m_endpointId, &found),
              5370);
    kavora::ServiceItem folderFound;
    ASSERT_EQ(
        m_client->LookupFolderItem(m_base, m_token, u"C:\\Sync\\f", root, unknown, m_endpointId,
                                   &folderFound, &m_renewed, &m_status, &m_minor, 0),
        0);
    EXPECT_EQ(folderFound.id(), folder.id());
    // A missing folder has its own result, 5381, where a missing file gives 5370.
    EXPECT_EQ(
        m_client->LookupFolderItem(m_base, m_token, u"C:\\Sync\\g", root, unknown, m_endpointId,
                                   &folderFound, &m_renewed, &m_status, &m_minor, 0),
        5381);
}

TEST_F(PyrelItemsTest, DeltaListing) {
    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string mark;
    // Every call writes to the same lists and mark, so later checks see what earlier calls left
    // there.
    const auto list = [&](const std::u16string& since) {
        return m_client->GetFileAndFolderDeltaListing(m_base, m_token, since, m_endpointId, &files,
                                                      &folders, &quota, &m_renewed, &mark,
                                                      &m_status, &m_minor, 0);
    };
    Folder(u"d");
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) {
        Upload(name, name);
    }
    ASSERT_EQ(list(u""), 0);
    // An empty mark means a full listing, so the request must not carry the header at all.
    EXPECT_EQ(Logged("If-Modified-Since").size(), 0u);
    ASSERT_EQ(files.size(), 5u);
    ASSERT_EQ(folders.size(), 1u);
    // Starts at 1 to compare each file with the one before it. Ids settle the order when two
    // change times are equal.
    for (size_t i = 1; i < files.size(); ++i) {
        EXPECT_LE(files[i - 1].changed_at(), files[i].changed_at());
        // Changes of one moment stay in the order they were made.
        if (files[i - 1].changed_at() == files[i].changed_at()) {
            EXPECT_LT(files[i - 1].id(), files[i].id());
        }
    }
    const auto listed = Logged("GET\t/pyrel/listings/delta");
    ASSERT_EQ(listed.size(), 1u);
    // Lines starting with > are request headers, so this is a header the client sends, not one
    // from the server's answer.
    EXPECT_NE(listed[0].find(">Server: dummy"), std::string::npos);
    ASSERT_FALSE(mark.empty());

    // Nothing changed: 304, lists untouched, the mark kept even without one.
    const std::u16string first = mark;
    // The answer to the next listing lacks Last-Modified. The client must then hand back the mark
    // it was given, or the caller would lose its place.
    Fault("kind=no_last_modified&path=/pyrel/listings/delta");
    ASSERT_EQ(list(first), 0);
    EXPECT_EQ(m_status, 304);
    EXPECT_EQ(mark, first);
    EXPECT_EQ(files.size(), 5u);

    Upload("6.txt", "six");
    ASSERT_EQ(list(first), 0);
    EXPECT_EQ(m_status, 200);
    // Five files from the first call and the new one make six, with the newest change last.
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(files.back().name(), "6.txt");
    // A listing that brings changes also brings a new mark for the next call to start from.
    EXPECT_NE(mark, first);
}

}  // namespace
}  // namespace pyreltest
