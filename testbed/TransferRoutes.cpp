// File transfers: whole downloads (ranged too), signatures and patches, whole
// uploads and updates, delta uploads, and resumable uploads. Bodies stream
// through temporary files of the state folder and are checked (size, hash)
// before anything of theirs is kept.
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "testbed/Codec.h"
#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

constexpr const char* kSignatureType = "application/vnd.vorlinde.com.kavora.signature+rabin";
constexpr const char* kDeltaType = "application/vnd.vorlinde.com.kavora.delta+rabin";
constexpr const char* kFileType = "application/octet-stream";
constexpr size_t kChunkBytes = 2 * 1024 * 1024;
// A delta carries some framing beyond the bytes it describes.
constexpr uint64_t kDeltaSlackBytes = 64 * 1024 * 1024;
// Bodies up to this size are gathered in memory and written with one call.
constexpr uint64_t kGatheredBodyMaxBytes = 256 * 1024;

// What ReceiveWhole learned of a body: where it lies, its SHA-256 in hex and its length. `path`
// only repeats the path held by the TempFile, which still owns the file.
struct Received {
    std::string path;
    std::string hex;
    uint64_t size = 0;
};

// Removes a temporary file when its owner goes.
struct TempFile {
    std::string path;
    // An empty path means nothing is owned. Callers clear the path once the store has adopted the
    // file, so every earlier return removes it.
    ~TempFile() {
        std::error_code ec;
        if (!path.empty())
            fs::remove(path, ec);
    }
};

// Streams the body into `path` (appended when `append`), hashing what it
// writes; false with the answer set when it is larger than maxBytes or
// cannot be stored.
bool ReceiveToFile(Call& call, const std::string& path, bool append, uint64_t maxBytes,
                   KavSha256* sha, uint64_t* written) {
    // Plain descriptors: the body arrives in pieces the size of the
    // library's reads, and a stdio buffer would only add a copy.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
        DrainBody(call);
        ReplyError(call, 500, 0, "cannot store the upload");
        return false;
    }
    *written = 0;
    bool tooLarge = false, ioError = false;
    const auto writeAll = [&](const char* data, size_t length) {
        // write() may take fewer bytes than asked, so the loop goes on from where the last call
        // stopped.
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::write(fd, data + done, length - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    };
    // A small body arrives in a few pieces, each of which would cost a call
    // of its own: the first kGatheredBodyMaxBytes are written at once.
    std::string gathered;
    // The declared length only sizes the reservation and is capped, so a huge or missing
    // Content-Length neither allocates much nor matters to the result.
    gathered.reserve(size_t(std::min<uint64_t>(
        kGatheredBodyMaxBytes, call.req.get_header_value<uint64_t>("Content-Length"))));
    const auto take = [&](const char* data, size_t length) {
        // Checked before the piece is kept or counted, so `written` never passes maxBytes: with a
        // limit of 100 and 90 taken, a piece of 20 is refused whole. Returning false stops the
        // reader.
        if (*written + length > maxBytes) {
            tooLarge = true;
            return false;
        }
        // `written` only grows, so once the total passes 256 KiB every later piece goes straight
        // to the file. After a first piece of 200 KiB, one of 100 KiB makes 300: the gathered 200
        // are written first, then the 100, which keeps the order.
        if (*written + length <= kGatheredBodyMaxBytes) {
            gathered.append(data, length);
        } else if (!writeAll(gathered.data(), gathered.size()) || !writeAll(data, length)) {
            ioError = true;
            return false;
        } else {
            gathered.clear();
        }
        if (sha)
            KavSha256_update(sha, reinterpret_cast<const uint8_t*>(data), length);
        *written += length;
        return true;
    };
    bool complete = true;
    if (call.reader && !call.bodyRead) {
        call.bodyRead = true;
        complete = (*call.reader)(take);
    } else {
        // The body is already in memory here, so the result of `take` is not needed: tooLarge and
        // ioError carry its failures, and `complete` stays true.
        take(call.req.body.data(), call.req.body.size());
    }
    // Writes what is still gathered, which for a small body is all of it. This also happens when
    // the body ended early, so a caller that appends must cut the file back itself.
    if (!tooLarge && !ioError && !writeAll(gathered.data(), gathered.size()))
        ioError = true;
    // close() stands first so that it runs even after an earlier error; its own failure counts as
    // a failed store.
    ioError = ::close(fd) != 0 || ioError;
    // The two flags are tested before `complete`, because a refusal by `take` also makes the
    // reader report an incomplete body, which would turn a 413 or 500 into a 400.
    if (tooLarge) {
        // The rest of the body is still unread, and on a kept-alive connection it would be taken
        // for the next request.
        call.res.set_header("Connection", "close");
        ReplyError(call, 413, 0, "over quota");
        return false;
    }
    if (ioError) {
        call.res.set_header("Connection", "close");
        ReplyError(call, 500, 0, "cannot store the upload");
        return false;
    }
    if (!complete) {
        call.res.set_header("Connection", "close");
        ReplyError(call, 400, 0, "the body ended early");
        return false;
    }
    return true;
}

// The path goes into `temp` before the first byte arrives, so a body that fails halfway leaves no
// file once the caller returns. Returns false with the answer already set.
bool ReceiveWhole(Call& call, State& state, uint64_t maxBytes, Received* out, TempFile* temp) {
    temp->path = state.TempPath();
    KavSha256 sha;
    KavSha256_init(&sha);
    if (!ReceiveToFile(call, temp->path, false, maxBytes, &sha, &out->size))
        return false;
    uint8_t digest[KAV_SHA256_BYTES];
    KavSha256_final(&sha, digest);
    out->hex = HexDigest(digest);
    out->path = temp->path;
    return true;
}

// Checks what the client said of the body against what arrived.
bool CheckDeclared(Call& call, const Received& received) {
    const std::string size = call.req.get_header_value("x-kavora-filesize");
    // An unparsable size gives an empty optional, which never equals a number, so it is refused
    // like a wrong one. A missing header skips the check.
    if (!size.empty() && ParseDecimal(size) != received.size) {
        ReplyError(call, 400, 0, "the size does not match x-kavora-filesize");
        return false;
    }
    const std::string hash = call.req.get_header_value("x-kavora-filehash");
    if (!hash.empty() && HashHex(hash) != received.hex) {
        ReplyError(call, 400, 0, "the content does not match x-kavora-filehash");
        return false;
    }
    return true;
}

uint64_t ModTime(const Call& call, uint64_t fallback) {
    return ParseDecimal(call.req.get_header_value("x-kavora-modtime")).value_or(fallback);
}

// x-kavora-folder: a decimal folder id, or Base64 of the parent path in
// backslash form ("\" for the root, "\a\b\"); absent means the root.
std::optional<uint64_t> ResolveFolder(State& state, uint64_t vaultId, const std::string& header,
                                      int* status) {
    *status = 404;
    if (header.empty())
        return 0;
    // A decimal reading wins: "1234" would also be valid Base64, but is taken as folder id 1234.
    if (const auto id = ParseDecimal(header)) {
        if (state.IsLiveFolder(vaultId, *id))
            return *id;
        return std::nullopt;
    }
    const auto path = Base64Decode(header);
    if (!path) {
        *status = 400;
        return std::nullopt;
    }
    uint64_t folder = 0;
    size_t start = 0;
    while (start < path->size()) {
        // Walks the path from the root, one component at a time. For "\a\b\" the parts are "", "a"
        // and "b"; the empty one is skipped, and the final backslash puts `start` at the end,
        // which stops the loop. Forward slashes separate as well.
        const size_t end = path->find_first_of("\\/", start);
        const std::string part = path->substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? path->size() : end + 1;
        if (part.empty())
            continue;
        if (!IsSafeName(part)) {
            *status = 400;  // ".." and the like never climb out of the vault
            return std::nullopt;
        }
        const Item* child = state.FindLiveChild(vaultId, folder, part);
        if (!child || child->Current().type() != kavora::FOLDER)
            return std::nullopt;
        folder = child->Current().id();
    }
    return folder;
}

// Streams a stored file, or half of it when the answer is to be cut short.
void ServeFile(Call& call, const std::string& path, uint64_t size, const char* type, bool truncate,
               bool removeAfter) {
    // Shared because the content provider below holds a copy and reads after this function has
    // returned; the file closes when the last copy goes. The deleter tests for null since
    // shared_ptr calls a custom deleter even for a null pointer.
    auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
        if (f)
            std::fclose(f);
    });
    if (!file)
        return ReplyError(call, 500, 0, "the stored file is missing");
    // The full size is still declared below, so a truncated answer breaks off: a file of 10 bytes
    // announces 10 and sends 5.
    const uint64_t limit = truncate ? size / 2 : size;
    // A ranged request leaves the status to the library, which answers 206
    // (or 416) and sends the range.
    if (call.req.ranges.empty())
        call.res.status = 200;
    call.res.set_content_provider(
        size_t(size), type,
        [file, limit](size_t offset, size_t length, httplib::DataSink& sink) {
            // False makes the library abandon the answer, which is how the cut becomes visible to
            // the client.
            if (offset >= limit)
                return false;
            // The library calls again until `length` is sent, so one call need not fill it: 5 MiB
            // go out as 2, 2 and 1. The test above keeps `limit - offset` above zero.
            std::vector<char> buffer(
                std::min<size_t>({length, kChunkBytes, size_t(limit - offset)}));
            // Each call names an absolute offset, so a ranged request can begin anywhere in the
            // file.
            if (fseeko(file.get(), off_t(offset), SEEK_SET) != 0)
                return false;
            const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
            if (n == 0)
                return false;
            return sink.write(buffer.data(), n);
        },
        [path, removeAfter](bool) {
            // Runs when the library is done with the answer, whether or not it was sent in full,
            // so a file made for this one answer is removed in both cases.
            std::error_code ec;
            if (removeAfter)
                fs::remove(path, ec);
        });
}

}  // namespace

// False when the call carries no fault. The routes below use it to give a deliberately wrong
// answer.
bool IsFault(const Call& call, FaultKind kind) {
    return call.fault && call.fault->kind == kind;
}

// Returns true once the call is answered, by success or error, and false when the path or method
// is not handled here. ReplyError returns nothing, hence the `ReplyError(...), true` form. Each
// upload works in three steps: check under the lock, receive the body without it, then take the
// lock again and repeat the checks that other requests may have overturned before AdoptBlob and
// Commit. The content is adopted before the commit, so no revision is recorded for content the
// store could not take.
bool Testbed::RouteTransfers(Call& call) {
    const std::string& method = call.req.method;
    const auto& parts = call.parts;
    if (parts.empty() || (parts[0] != "files" && parts[0] != "sync"))
        return false;
    const bool sync = parts[0] == "sync";
    if (!AuthorizeVault(call))
        return true;
    const uint64_t vaultId = call.vault->id;

    // Resumable uploads.
    if (!sync && method == "POST" && parts.size() == 2 && parts[1] == "resumable") {
        kavora::ServiceItem input;
        if (!ReadMessage(call, &input))
            return true;
        // The name may arrive as a path; its last component is the name, and
        // a path that climbs is refused.
        std::string name = input.name();
        // Looks at every component, not just the last: "a/../b" is refused although "b" alone
        // would be a fine name, while "a\b.txt" passes and becomes "b.txt" below.
        for (size_t start = 0; start <= name.size();) {
            const size_t end = name.find_first_of("\\/", start);
            if (name.substr(start, end == std::string::npos ? end : end - start) == "..") {
                return ReplyError(call, 400, 0, "the name climbs out of its folder"), true;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        if (const size_t cut = name.find_last_of("\\/"); cut != std::string::npos) {
            name = name.substr(cut + 1);
        }
        const std::string hex = HashHex(input.hash());
        // has_size() tells a stated size of 0, which is allowed, from a missing one.
        if (!IsSafeName(name) || !input.has_size() || hex.empty()) {
            return ReplyError(call, 400, 0, "a resumable upload needs a name, size and hash"), true;
        }
        std::lock_guard lock(state.mutex);
        if (!state.IsLiveFolder(vaultId, input.parent_serviceitem_id())) {
            return ReplyError(call, 404, 0, "no such parent folder"), true;
        }
        if (state.UsedBytes(vaultId) + input.size() > call.vault->quotaBytes) {
            return ReplyError(call, 413, 0, "over quota"), true;
        }
        Upload upload;
        upload.id = RandomHex(12);
        upload.vaultId = vaultId;
        upload.parentId = input.parent_serviceitem_id();
        upload.name = name;
        upload.size = input.size();
        upload.hashHex = hex;
        upload.endpointGuid = call.endpointGuid;
        // The empty file is made before the session is recorded, so a folder that cannot be
        // written to is reported now and leaves no session behind.
        if (std::FILE* f = std::fopen(state.UploadPath(upload.id).c_str(), "wb")) {
            std::fclose(f);
        } else {
            return ReplyError(call, 500, 0, "cannot store the upload"), true;
        }
        state.uploads[upload.id] = upload;
        state.Save(upload);
        // Cuts the route off the end of the request path, so that the Location keeps whatever
        // prefix the client used: "/x/files/resumable" with the route "/files/resumable" leaves
        // "/x".
        const std::string base = call.req.path.substr(0, call.req.path.size() - call.route.size());
        call.res.set_header("Location", "http://" + call.req.get_header_value("Host") + base +
                                            "/files/?upload_id=" + upload.id);
        kavora::ResumableFile answer;
        answer.set_id(upload.id);
        answer.set_service_id(vaultId);
        answer.set_parent_serviceitem_id(upload.parentId);
        answer.set_filename(upload.name);
        answer.set_bytesstored(0);
        ReplyMessage(call, 201, answer);
        return true;
    }
    // Must come before the plain upload below, whose test also matches PUT /files/ and would
    // ignore upload_id.
    if (!sync && method == "PUT" && call.req.has_param("upload_id") &&
        (parts.size() == 1 || (parts.size() == 2 && parts[1].empty()))) {
        const std::string id = QueryParam(call, "upload_id");
        Upload upload;
        {
            std::lock_guard lock(state.mutex);
            const auto it = state.uploads.find(id);
            if (it == state.uploads.end() || it->second.vaultId != vaultId) {
                DrainBody(call);
                return ReplyError(call, 404, 0, "no such upload"), true;
            }
            // Works on a copy from here on, since the lock is released before the body is
            // received.
            upload = it->second;
        }
        const std::string rangeText = call.req.get_header_value("Content-Range");
        std::optional<ContentRange> range;
        if (!rangeText.empty()) {
            range = ParseContentRange(rangeText);
            // The total must be the size stated when the session was made; the arithmetic on
            // `room` and the final check both build on that size.
            if (!range || range->total != upload.size) {
                DrainBody(call);
                return ReplyError(call, 400, 0, "bad Content-Range"), true;
            }
        }
        // Range names the last stored byte, inclusive: 42 stored bytes give "bytes=0-41". With
        // nothing stored there is no such byte and `stored - 1` would wrap around, so the header
        // is left out.
        const auto rangeHeader = [&](uint64_t stored) {
            if (stored > 0)
                call.res.set_header("Range", "bytes=0-" + std::to_string(stored - 1));
        };
        // The status query: how much is stored.
        if (range && !range->hasRange) {
            DrainBody(call);
            rangeHeader(upload.stored);
            call.res.status = 308;
            return true;
        }
        // A body without Content-Range counts as starting at 0. With 40 of 100 bytes stored, a
        // piece from 40 continues and one from 0 restarts, while one from 30 gets 416 and the
        // Range to resume from.
        const uint64_t first = range ? range->first : 0;
        if (first != upload.stored && first != 0) {
            DrainBody(call);
            rangeHeader(upload.stored);
            return ReplyError(call, 416, 0, "the range does not continue the stored bytes"), true;
        }
        // A whole upload (or one from 0) starts over.
        const uint64_t room = upload.size - first;
        uint64_t written = 0;
        // ReceiveToFile appends below, so a restart has to empty the file first.
        if (first == 0) {
            std::FILE* f = std::fopen(state.UploadPath(id).c_str(), "wb");
            if (f)
                std::fclose(f);
        }
        // Bytes of a refused piece are not kept: the stored part stays what
        // the status query reported.
        const auto refuse = [&] {
            std::error_code ec;
            fs::resize_file(state.UploadPath(id), first, ec);
            return true;
        };
        if (!ReceiveToFile(call, state.UploadPath(id), true, room, nullptr, &written))
            return refuse();
        // `last` is inclusive: 40-99 must bring 60 bytes. Without a Content-Range a short body is
        // not an error but is stored as a partial upload and answered with 308.
        if (range && written != range->last - range->first + 1) {
            ReplyError(call, 400, 0, "the body does not fill its Content-Range");
            return refuse();
        }
        upload.stored = first + written;
        if (upload.stored < upload.size) {
            std::lock_guard lock(state.mutex);
            // The session may have ended while the body streamed, and operator[] alone would then
            // create an empty one.
            if (state.uploads.count(id))
                state.uploads[id].stored = upload.stored;
            rangeHeader(upload.stored);
            call.res.status = 308;
            return true;
        }
        uint64_t size = 0;
        // Hashed from the file because the pieces may have come in separate requests, so no
        // running hash exists. It happens before the lock is taken, as reading a large file would
        // hold up every other request.
        const std::string hex = FileSha256(state.UploadPath(id), &size);
        std::lock_guard lock(state.mutex);
        // The session ends here whatever the checks below decide; after a refusal the client must
        // start a new one.
        state.EraseUpload(id);
        if (hex != upload.hashHex || size != upload.size) {
            std::error_code ec;
            fs::remove(state.UploadPath(id), ec);
            return ReplyError(call, 400, 0, "the content does not match the upload's hash"), true;
        }
        if (!state.IsLiveFolder(vaultId, upload.parentId)) {
            return ReplyError(call, 410, 0, "the parent folder is gone"), true;
        }
        // Creating the session did not look at the name, so a clash first shows here.
        if (state.FindLiveChild(vaultId, upload.parentId, upload.name)) {
            return ReplyError(call, 409, 0, "the name is taken"), true;
        }
        if (!state.AdoptBlob(state.UploadPath(id), hex)) {
            return ReplyError(call, 500, 0, "cannot store the upload"), true;
        }
        kavora::ServiceItem meta;
        meta.set_type(kavora::FILE);
        meta.set_name(upload.name);
        meta.set_parent_serviceitem_id(upload.parentId);
        meta.set_size(size);
        meta.set_deleted(false);
        ReplyMessage(call, 200, state.Commit(vaultId, meta, kavora::CREATED, hex));
        return true;
    }

    // UploadFile: PUT /files/ with the name and the folder in headers.
    if (!sync && method == "PUT" && parts.size() == 2 && parts[1].empty()) {
        const auto name = Base64Decode(call.req.get_header_value("x-kavora-filename"));
        if (!name || !IsSafeName(*name)) {
            DrainBody(call);
            return ReplyError(call, 400, 0, "bad x-kavora-filename"), true;
        }
        uint64_t room = 0;
        uint64_t parentId = 0;
        {
            // This first round of checks spares the client from sending a body that is bound to be
            // refused.
            std::lock_guard lock(state.mutex);
            int status = 0;
            const auto folder = ResolveFolder(
                state, vaultId, call.req.get_header_value("x-kavora-folder"), &status);
            if (!folder) {
                DrainBody(call);
                return ReplyError(call, status, 0, "no such folder"), true;
            }
            parentId = *folder;
            if (state.FindLiveChild(vaultId, parentId, *name)) {
                DrainBody(call);
                return ReplyError(call, 409, 0, "the name is taken"), true;
            }
            const uint64_t used = state.UsedBytes(vaultId);
            // Stops at 0 instead of wrapping when the vault is already over its quota: 120 used of
            // 100 leaves no room, not a huge one.
            room = used < call.vault->quotaBytes ? call.vault->quotaBytes - used : 0;
        }
        // Refuses by the declared length before reading anything. A missing Content-Length counts
        // as 0 and passes; the limit in ReceiveToFile then catches an oversized body.
        if (call.req.get_header_value<uint64_t>("Content-Length") > room) {
            call.res.set_header("Connection", "close");
            return ReplyError(call, 413, 0, "over quota"), true;
        }
        Received received;
        TempFile temp;
        if (!ReceiveWhole(call, state, room, &received, &temp))
            return true;
        if (!CheckDeclared(call, received))
            return true;
        // Folder, name and quota are checked again because the lock was free during the transfer:
        // two uploads of one name can both pass the first round, and the second to arrive here
        // gets 409.
        std::lock_guard lock(state.mutex);
        if (!state.IsLiveFolder(vaultId, parentId)) {
            return ReplyError(call, 410, 0, "the folder is gone"), true;
        }
        if (state.FindLiveChild(vaultId, parentId, *name)) {
            return ReplyError(call, 409, 0, "the name is taken"), true;
        }
        if (state.UsedBytes(vaultId) + received.size > call.vault->quotaBytes) {
            return ReplyError(call, 413, 0, "over quota"), true;
        }
        if (!state.AdoptBlob(received.path, received.hex)) {
            return ReplyError(call, 500, 0, "cannot store the upload"), true;
        }
        // The file now belongs to the store, so the destructor must have nothing left to remove.
        temp.path.clear();
        kavora::ServiceItem meta;
        meta.set_type(kavora::FILE);
        meta.set_name(*name);
        meta.set_parent_serviceitem_id(parentId);
        meta.set_size(received.size);
        meta.set_deleted(false);
        meta.set_os_updated_at(ModTime(call, uint64_t(state.Now())));
        const kavora::ServiceItem result =
            state.Commit(vaultId, meta, kavora::CREATED, received.hex);
        // Despite its name the header carries the bytes in use after the commit, not the limit.
        call.res.set_header("x-kavora-quota", std::to_string(state.UsedBytes(vaultId)));
        ReplyMessage(call, 200, result);
        return true;
    }

    // Everything below addresses one existing file as /files/<id> or /sync/<id>; other shapes are
    // left to the caller.
    const auto id = IdPart(call, 1);
    if (parts.size() != 2 || !id)
        return false;

    // The current revision of a live file, copied out of the lock.
    kavora::ServiceItem current;
    std::string blob;
    uint64_t room = 0;
    {
        std::lock_guard lock(state.mutex);
        Item* item = state.FindItem(vaultId, *id);
        // Type before deletion: a folder's id answers 404 even when the folder is deleted, and
        // only a deleted file answers 410.
        if (!item || item->Current().type() != kavora::FILE) {
            DrainBody(call);
            return ReplyError(call, 404, 0, "no such file"), true;
        }
        if (item->Current().deleted()) {
            DrainBody(call);
            return ReplyError(call, 410, 0, "the file is gone"), true;
        }
        current = state.Fresh(*item);
        blob = item->revisions.back().blob;
        // The file's present bytes are taken out first, because an update replaces them: with a
        // quota of 100, 90 used and a file of 30, the new content may have 40.
        const uint64_t used = state.UsedBytes(vaultId) - current.size();
        room = used < call.vault->quotaBytes ? call.vault->quotaBytes - used : 0;
    }
    const auto answerHeaders = [&](const kavora::ServiceItem& meta) {
        call.res.set_header("x-kavora-revision", std::to_string(meta.revision()));
        call.res.set_header("x-kavora-modtime", std::to_string(meta.os_updated_at()));
        // The current revision's hash and size: a client checks a patched
        // file against them and bounds the signature of that revision.
        call.res.set_header("x-kavora-filehash", meta.hash());
        call.res.set_header("x-kavora-filesize", std::to_string(meta.size()));
    };

    // DownloadFileToPath.
    if (!sync && method == "GET") {
        answerHeaders(current);
        ServeFile(call, state.BlobPath(blob), current.size(), kFileType,
                  IsFault(call, FaultKind::Truncate), false);
        return true;
    }
    // GetFileSignature and DownloadFilePatch.
    if (sync && method == "GET") {
        answerHeaders(current);
        // On /sync, start_revision separates the two requests: without it the client wants the
        // current signature, with it a patch from that revision.
        if (!call.req.has_param("start_revision")) {
            if (IsFault(call, FaultKind::EmptySignature)) {
                call.res.set_content("", kSignatureType);
                return true;
            }
            const bool made = state.EnsureSignature(blob);
            std::error_code ec;
            const uint64_t size = fs::file_size(state.SignaturePath(blob), ec);
            if (!made || ec)
                return ReplyError(call, 500, 0, "the signature is missing"), true;
            ServeFile(call, state.SignaturePath(blob), size, kSignatureType,
                      IsFault(call, FaultKind::Truncate), false);
            return true;
        }
        const auto start = ParseDecimal(QueryParam(call, "start_revision"));
        // The client already has the current revision, so there is nothing to patch.
        if (start && *start == current.revision()) {
            call.res.status = 304;
            return true;
        }
        std::string oldBlob;
        // Revision n lies at index n-1, so with 5 current, start 2 reads index 1. A value that is
        // missing, unparsable, 0 or above the current revision leaves oldBlob empty.
        if (start && *start >= 1 && *start < current.revision()) {
            std::lock_guard lock(state.mutex);
            oldBlob = state.FindItem(vaultId, *id)->revisions[size_t(*start - 1)].blob;
        }
        if (IsFault(call, FaultKind::PatchOther)) {
            call.res.set_content("not a patch", "text/html");
            return true;
        }
        // With no usable old revision the whole file is sent instead; its content type tells the
        // client that this is not a delta.
        if (oldBlob.empty() || IsFault(call, FaultKind::PatchWhole)) {
            ServeFile(call, state.BlobPath(blob), current.size(), kFileType,
                      IsFault(call, FaultKind::Truncate), false);
            return true;
        }
        const std::string deltaPath = state.TempPath();
        // The old revision's signature must exist before WriteDelta reads it, and the
        // short-circuit keeps that order. The delta leads from the old content to the current one.
        if (!state.EnsureSignature(oldBlob) ||
            !WriteDelta(state.SignaturePath(oldBlob), state.BlobPath(blob), deltaPath)) {
            std::error_code ec;
            fs::remove(deltaPath, ec);
            return ReplyError(call, 500, 0, "cannot make the delta"), true;
        }
        std::error_code ec;
        // The delta was made for this answer alone, so ServeFile is told to remove it afterwards.
        ServeFile(call, deltaPath, fs::file_size(deltaPath, ec), kDeltaType,
                  IsFault(call, FaultKind::Truncate), true);
        return true;
    }
    if (method != "PUT")
        return false;

    // UpdateFile (whole) and UploadFileDelta.
    Received received;
    TempFile temp;
    if (sync) {
        const auto startRevision =
            ParseDecimal(call.req.get_header_value("x-kavora-start-revision"));
        // The hash is required because it is the only check on the patched result further down.
        const std::string wanted = HashHex(call.req.get_header_value("x-kavora-filehash"));
        if (!startRevision || wanted.empty()) {
            DrainBody(call);
            return ReplyError(call, 400, 0, "a delta needs its start revision and hash"), true;
        }
        // The delta is applied to the current content, so one made against another revision is
        // refused before its body is received.
        if (*startRevision != current.revision()) {
            DrainBody(call);
            return ReplyError(call, 409, 0, "the file has changed on the server"), true;
        }
        // Declared inside this block so that the delta is removed at its end, while the patched
        // file in `temp` lives on until the commit.
        TempFile delta;
        delta.path = state.TempPath();
        uint64_t deltaBytes = 0;
        if (!ReceiveToFile(call, delta.path, false, room + kDeltaSlackBytes, nullptr,
                           &deltaBytes)) {
            return true;
        }
        // Set before ApplyDelta runs, so that whatever it wrote is removed if it fails.
        temp.path = state.TempPath();
        if (!ApplyDelta(state.BlobPath(blob), delta.path, temp.path)) {
            return ReplyError(call, 400, 0, "the delta does not apply"), true;
        }
        received.path = temp.path;
        received.hex = FileSha256(temp.path, &received.size);
        if (received.hex != wanted) {
            return ReplyError(call, 400, 0, "the patched file does not match x-kavora-filehash"),
                   true;
        }
    } else {
        if (call.req.get_header_value<uint64_t>("Content-Length") > room) {
            call.res.set_header("Connection", "close");
            return ReplyError(call, 413, 0, "over quota"), true;
        }
        if (!ReceiveWhole(call, state, room, &received, &temp))
            return true;
        if (!CheckDeclared(call, received))
            return true;
    }
    std::lock_guard lock(state.mutex);
    Item* item = state.FindItem(vaultId, *id);
    if (item->Current().deleted())
        return ReplyError(call, 410, 0, "the file is gone"), true;
    // Guards against lost updates: if two clients both start from revision 4 and one commits, the
    // other finds a different revision here and gets 409 instead of overwriting it.
    if (item->Current().revision() != current.revision()) {
        return ReplyError(call, 409, 0, "the file has changed on the server"), true;
    }
    // The revision is unchanged at this point, so current.size() is still what the file adds to
    // the used bytes. For a delta this is the first quota check on the patched size, which was
    // unknown until it was applied.
    if (state.UsedBytes(vaultId) - current.size() + received.size > call.vault->quotaBytes) {
        return ReplyError(call, 413, 0, "over quota"), true;
    }
    if (!state.AdoptBlob(received.path, received.hex)) {
        return ReplyError(call, 500, 0, "cannot store the upload"), true;
    }
    temp.path.clear();
    // Starts from the current metadata, so the name and parent carry over, and the id that is
    // already set makes Commit add a revision instead of a new item.
    kavora::ServiceItem meta = item->Current();
    meta.set_size(received.size);
    meta.set_os_updated_at(ModTime(call, uint64_t(state.Now())));
    const kavora::ServiceItem result = state.Commit(vaultId, meta, kavora::UPDATED, received.hex);
    call.res.set_header("x-kavora-quota", std::to_string(state.UsedBytes(vaultId)));
    ReplyMessage(call, 200, result);
    return true;
}

}  // namespace testbed
