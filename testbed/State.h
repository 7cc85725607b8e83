// What the storage back end knows: accounts, vaults, tokens, items with every
// revision, the change log behind the delta listing, endpoints, shares,
// invites, notifications and resumable upload sessions. File contents live in
// the state folder under their SHA-256 (with each revision's signature beside
// them); everything else lives in memory and is written through to the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schema/client/Schemas.h"
#include "testbed/Index.h"

namespace testbed {

namespace kx = vxschema::kx;
namespace kavora = vxschema::kavora;

struct Account {
    int64_t userId = 0;
    std::string name;
    std::string email;
    std::string password;
    bool hasTeamInvite = false;
    int resolutionPending = 0;  // 0: none
};

struct Vault {
    uint64_t id = 0;
    int64_t ownerId = 0;
    std::string name;
    bool team = false;
    uint64_t quotaBytes = 0;
    // 0 while usable; otherwise the status every vault call answers (430
    // deleted, 432 desktop sync off, 437 paused, ...).
    int blockedStatus = 0;
    bool desktopSyncDisabled = false;
    bool externalSharingDisabled = false;
};

enum class TokenKind { SignIn = 1, Vault = 2 };

struct Token {
    std::string value;
    TokenKind kind = TokenKind::SignIn;
    int64_t userId = 0;
    uint64_t vaultId = 0;
    std::string endpointGuid;
    int64_t issuedAt = 0;
    int64_t expiresAt = 0;
    std::string renewedBy;  // the token that replaced this one, once renewed
};

struct Revision {
    kavora::ServiceItem meta;
    std::string blob;  // hex SHA-256 of the content; empty for folders
};

struct Item {
    std::vector<Revision> revisions;  // revision n at index n-1
    const kavora::ServiceItem& Current() const { return revisions.back().meta; }
};

struct Change {
    uint64_t seq = 0;
    uint64_t vaultId = 0;
    kavora::ServiceItemRevision revision;
};

struct Upload {
    std::string id;
    uint64_t vaultId = 0;
    uint64_t parentId = 0;
    std::string name;
    uint64_t size = 0;
    std::string hashHex;
    uint64_t stored = 0;
    std::string endpointGuid;
};

// Random bytes in hex, for tokens and ids.
std::string RandomHex(size_t bytes);

enum class TokenCheck { Ok, Missing, Unknown, Expired };

class State {
public:
    // Guards everything below; a request holds it through one operation, never
    // while it streams a body.
    std::mutex mutex;

    bool Open(const std::string& folder, std::string* error);
    const std::string& Folder() const { return folder_; }

    // The server's clock: wall time plus an offset that tests move.
    int64_t Now() const;
    void AdvanceClock(int64_t seconds);

    uint64_t NextId();

    // Accounts and vaults.
    Account& AddAccount(const std::string& name, const std::string& email,
                        const std::string& password);
    Account* FindAccount(int64_t userId);
    Account* FindAccountByName(const std::string& name);
    Vault& AddVault(int64_t ownerId, const std::string& name, uint64_t quotaBytes, bool team);
    Vault* FindVault(uint64_t id);
    std::vector<Vault*> VaultsOf(int64_t userId);
    void Save(const Account& account);
    void Save(const Vault& vault);
    std::map<int64_t, Account>& Accounts() { return accounts_; }

    // Tokens.
    int64_t tokenLifetimeS = 3600;
    std::string IssueToken(TokenKind kind, int64_t userId, uint64_t vaultId,
                           const std::string& endpointGuid);
    const Token* CheckToken(const std::string& value, TokenKind kind, TokenCheck* check);
    void ExpireToken(const std::string& value);
    // The token to hand back in x-kavora-token: the same one while more than
    // half of its life is left, else its successor (the old one stays valid
    // until it expires).
    std::string RenewedToken(const std::string& value);

    // Items. Id 0 is each vault's root.
    Item* FindItem(uint64_t vaultId, uint64_t id);
    Item* FindLiveChild(uint64_t vaultId, uint64_t parentId, const std::string& name);
    bool IsLiveFolder(uint64_t vaultId, uint64_t id);
    // "/a/b" for an item, "/" for the root; empty when its chain is broken.
    std::string PathOf(uint64_t vaultId, uint64_t id);
    // The current revision with the path of today (a folder above may have
    // moved since the revision was made).
    kavora::ServiceItem Fresh(const Item& item);
    bool IsInside(uint64_t vaultId, uint64_t id, uint64_t ancestorId);
    std::vector<uint64_t> ItemsOf(uint64_t vaultId) const;
    // Adds a revision (a new item when meta.id is 0) and records the change.
    const kavora::ServiceItem& Commit(uint64_t vaultId, kavora::ServiceItem meta,
                                      kavora::ChangeType change, const std::string& blob);
    uint64_t UsedBytes(uint64_t vaultId);

    // Change log.
    uint64_t LastSeq() const { return seq_; }
    std::vector<const Change*> ChangesSince(uint64_t vaultId, uint64_t seq) const;
    // Called after every commit with the vault id, under the state's lock.
    std::function<void(uint64_t vaultId)> onChange;

    // Content store.
    std::string BlobPath(const std::string& hex) const;
    std::string SignaturePath(const std::string& hex) const;
    std::string TempPath();
    // The bytes a resumable upload session has stored so far.
    std::string UploadPath(const std::string& id) const;
    // Moves a finished temporary file into the store under its hash; false
    // when the store cannot take it.
    bool AdoptBlob(const std::string& tempPath, const std::string& hex);
    // Each stored content's signature is made once, when it is first needed
    // (a signature or a patch download), and kept beside it; an upload does
    // not wait for it.
    bool EnsureSignature(const std::string& hex);

    // Endpoints, shares, invites, notifications, uploads.
    std::map<std::pair<uint64_t, std::string>, kavora::Endpoint> endpoints;
    std::map<uint64_t, kavora::ExternalShare> shares;
    std::map<uint64_t, kavora::ShareInvite> invites;
    std::map<uint64_t, kavora::Notification> notifications;
    std::map<std::string, Upload> uploads;
    void Save(const kavora::Endpoint& endpoint);
    void EraseEndpoint(uint64_t vaultId, const std::string& guid);
    void Save(const kavora::ExternalShare& share);
    void EraseShare(uint64_t id);
    void Save(const kavora::ShareInvite& invite);
    void Save(const kavora::Notification& notification);
    void Save(const Upload& upload);
    void EraseUpload(const std::string& id);

private:
    uint64_t NextId(Index::Batch& batch);
    void SaveMeta();
    void SaveToken(const Token& token);
    void Load();

    std::string folder_;
    Index index_;
    int64_t clockOffsetS_ = 0;
    uint64_t nextId_ = 1000;
    uint64_t seq_ = 0;
    std::atomic<uint64_t> tempCounter_{0};
    std::map<int64_t, Account> accounts_;
    std::map<uint64_t, Vault> vaults_;
    std::map<std::string, Token> tokens_;
    std::map<uint64_t, Item> items_;
    std::vector<Change> changes_;
    // Kept with every commit: the live items by (vault, parent, name), and
    // the bytes of each vault's live files.
    std::map<std::tuple<uint64_t, uint64_t, std::string>, uint64_t> liveChildren_;
    std::map<uint64_t, uint64_t> usedBytes_;
    void Tally(const kavora::ServiceItem& meta, bool add);
};

}  // namespace testbed
