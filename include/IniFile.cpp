/*
 * Loads an INI document, reads and changes values in it, and writes it back in the encoding it
 * came in, keeping the comments, spacing and line ends of unchanged lines. Parse turns the bytes
 * into UTF-16 in m_text and cuts that into a list of lines pointing into it; a changed line moves
 * to a buffer of its own. So m_text must not change while lines exist. GetValue and SetValue both
 * locate their line through Find. The save methods hand WriteDocument different writers, and
 * SaveToFile falls back to SaveInPlace where it cannot replace the file.
 */
#include "include/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CaseMap.h"

namespace {

// Marks a part that a line does not have; 0 would not do, as it is a valid position.
constexpr size_t kNone = size_t(-1);
// Files are read front to back once.
constexpr DWORD kSequentialScan = 0x08000000;
// Links followed before a path counts as a cycle.
constexpr int kMaxLinks = 40;

bool IsBlank(WCHAR ch) {
    return ch == u' ' || ch == u'\t';
}
bool IsLineEnd(WCHAR ch) {
    return ch == u'\r' || ch == u'\n';
}
bool IsQuote(WCHAR ch) {
    return ch == u'"' || ch == u'\'';
}

// The failure errno names, as a result.
HRESULT ErrnoResult() {
    // Must run before any other call that can overwrite errno.
    return HRESULT_FROM_WIN32(Win32FromErrno(errno));
}

std::string FolderOf(const std::string& hostPath) {
    const size_t slash = hostPath.rfind('/');
    // "a.ini" gives ".", "/a.ini" gives "/", and "/etc/a.ini" gives "/etc".
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : hostPath.substr(0, slash);
}

// The file a path finally names, its symbolic links followed (a relative one
// from its own folder); a path that names nothing is its own target. False
// with errno set (ELOOP for a cycle).
bool FinalTarget(std::string hostPath, std::string& target) {
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat status {};
        const bool found = lstat(hostPath.c_str(), &status) == 0;
        // A missing file is no error here, since a save may be about to create it; other failures,
        // such as a folder that may not be searched, are.
        if (!found && errno != ENOENT) {
            return false;
        }
        if (!found || !S_ISLNK(status.st_mode)) {
            target = std::move(hostPath);
            return true;
        }
        // readlink writes no terminating zero, so the returned length alone tells where the link's
        // text ends.
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(hostPath.c_str(), link.data(), link.size());
        if (length <= 0) {
            // A length of 0 sets no errno, so one is supplied for the caller.
            errno = length < 0 ? errno : ENOENT;
            return false;
        }
        link.resize(size_t(length));
        // A link "b.ini" at "/etc/a.ini" leads to "/etc/b.ini". The next round looks at that path,
        // which may be a link again.
        hostPath = link.front() == '/' ? link : FolderOf(hostPath) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// Writes whole buffers to a descriptor; shortCode when nothing more goes.
std::function<HRESULT(const void*, DWORD, HRESULT)> WriterTo(int file) {
    // The writer holds the descriptor's number but does not own it: the caller keeps the file open
    // while the writer is in use and closes it afterwards.
    return [file](const void* data, DWORD sizeBytes, HRESULT shortCode) -> HRESULT {
        const char* bytes = static_cast<const char*>(data);
        DWORD done = 0;
        while (done < sizeBytes) {
            const ssize_t put = write(file, bytes + done, sizeBytes - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                return ErrnoResult();
            }
            // Without this a write that takes nothing would keep the loop running for ever.
            if (put == 0) {
                return shortCode;
            }
            // A write may take only part of the data; the next round goes on from here.
            done += DWORD(put);
        }
        return HRESULT(0);
    };
}

// A new file beside target, with the permissions a created file gets; its
// descriptor, or -1 with errno set.
int CreateSibling(const std::string& target, std::string& temporary) {
    // Shared by all threads, so that two saves in one process get different names; the process id
    // separates processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A short name of its own, so that a long file name still has room.
        temporary = FolderOf(target) + "/.vxsave-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
        // O_EXCL makes the open fail on a name already taken, even by a link, so a leftover file
        // is never reused. Only that failure leads to another attempt.
        const int file =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file >= 0 || errno != EEXIST) {
            return file;
        }
    }
    return -1;
}

// Gives the sibling the old file's owner, group and mode. False with errno.
bool TakeOwnerAndMode(int file, const struct stat& old, mode_t mode) {
    struct stat own {};
    if (fstat(file, &own) != 0) {
        return false;
    }
    // The owner is changed only where it differs, so the usual save of one's own file needs no
    // special rights.
    if ((own.st_uid != old.st_uid || own.st_gid != old.st_gid) &&
        fchown(file, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. It also restores
    // bits that the umask removed at creation.
    return fchmod(file, mode) == 0;
}
}  // namespace

// One line of the document: its text, with the line end, either in the
// document's text or in a buffer of its own after a change.
struct CIniLine {
    // Must stay the first member: FromNode casts a node's address to its line. A null node gives a
    // null line, which ends the loops over the list.
    CListNode node;
    // While ownsText is set, text points into this string, whose short contents lie inside the
    // object itself, so a line must not be copied or moved.
    std::u16string own;
    bool ownsText = false;
    // Not zero-terminated at the line's end; length, which includes the line end, is the only
    // limit.
    const WCHAR* text = nullptr;
    size_t length = 0;
    bool isSection = false;
    // The positions count from text. Section, Key and Value may be called only when their part is
    // present, as kNone would be added to the pointer.
    size_t sectionPos = kNone, sectionLength = 0;
    size_t keyPos = kNone, keyLength = 0;
    size_t valuePos = kNone, valueLength = 0;
    size_t lineEndPos = kNone, lineEndLength = 0;

    std::u16string_view Section() const { return {text + sectionPos, sectionLength}; }
    std::u16string_view Key() const { return {text + keyPos, keyLength}; }
    std::u16string_view Value() const { return {text + valuePos, valueLength}; }
    bool IsKeyLine() const { return keyPos != kNone; }
    bool HasLineEnd() const { return lineEndPos != kNone; }

    static CIniLine* FromNode(CListNode* node) { return reinterpret_cast<CIniLine*>(node); }
    CIniLine* NextLine() const { return FromNode(node.Next()); }

    void SetOwnText(std::u16string&& newText) {
        own = std::move(newText);
        ownsText = true;
        // Taken after the move, because a short string's characters change address when moved. The
        // old positions no longer fit the new text, hence the new Parse.
        text = own.data();
        length = own.size();
        Parse();
    }

    // The line grammar: comments, section lines, key lines, anything else.
    void Parse() {
        // Parse also runs again on a changed line, so results of the earlier run are cleared
        // first.
        isSection = false;
        sectionPos = keyPos = valuePos = lineEndPos = kNone;
        sectionLength = keyLength = valueLength = lineEndLength = 0;
        size_t end = 0;
        // The line end is split off first; the scans below stop at end and cannot run into it.
        while (end < length && !IsLineEnd(text[end])) {
            ++end;
        }
        if (end < length) {
            lineEndPos = end;
            lineEndLength = length - end;
        }
        size_t i = 0;
        while (i < end && IsBlank(text[i])) {
            ++i;
        }
        // Blank lines and comments keep no positions but that of the line end, so Find takes them
        // for neither section nor key.
        if (i == end || text[i] == u'#' || text[i] == u';') {
            return;
        }
        if (text[i] == u'[') {
            ++i;
            while (i < end && IsBlank(text[i])) {
                ++i;
            }
            const size_t start = i;
            // "[ Main ]" gives the name "Main": it stops at the first blank or bracket. A line
            // without the closing bracket still counts as a section.
            while (i < end && text[i] != u']' && !IsBlank(text[i])) {
                ++i;
            }
            isSection = true;
            sectionPos = start;
            sectionLength = i - start;
            return;
        }
        const size_t keyStart = i;
        while (i < end && text[i] != u'=' && !IsBlank(text[i])) {
            ++i;
        }
        const size_t keyEnd = i;
        while (i < end && IsBlank(text[i])) {
            ++i;
        }
        // A key is one word directly followed by blanks or the equals sign: "my key=1" and "=1"
        // are not key lines and are only carried along.
        if (i == end || text[i] != u'=' || keyEnd == keyStart) {
            return;
        }
        ++i;
        while (i < end && IsBlank(text[i])) {
            ++i;
        }
        // Only blanks are trimmed. Quotes stay part of the value, and so does a semicolon after
        // it, as comments are known only at the start of a line.
        size_t valueEnd = end;
        while (valueEnd > i && IsBlank(text[valueEnd - 1])) {
            --valueEnd;
        }
        // For "  Name = Bob " with CR LF behind it, the key is at 2 with length 4, the value at 9
        // with length 3, and the line end at 13 with length 2.
        keyPos = keyStart;
        keyLength = keyEnd - keyStart;
        valuePos = i;
        valueLength = valueEnd - i;
    }
};

CIniFile::CIniFile() : m_lineEnding(u"\r\n") {}

CIniFile::~CIniFile() {
    Clear();
}

void CIniFile::Clear() {
    // The lines belong to this object, not to the list, so each is unlinked and deleted here. They
    // go before m_text, into which they point.
    while (CListNode* node = m_lines.first) {
        node->Unlink();
        delete CIniLine::FromNode(node);
    }
    m_text.clear();
    m_text.shrink_to_fit();
    // Parse sets the encoding and mark only when it finds a mark, so it relies on these defaults.
    m_encoding = Encoding::Ansi;
    m_markLength = 0;
    m_lineEnding = u"\r\n";
}

HRESULT CIniFile::LoadFromFile(const WCHAR* path) {
    // The old document is dropped even when the file then cannot be opened.
    Clear();
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              kSequentialScan, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastErrorToHResult();
    }
    HRESULT hr = 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        hr = LastErrorToHResult();
    } else if (size.QuadPart >= LONGLONG(VXINI_MAX_FILE_BYTES)) {
        hr = VXINI_E_TOOLARGE;
    } else {
        const DWORD sizeBytes = DWORD(size.QuadPart);
        // One byte more than the reported size is asked for, so a file that grew since the size
        // query shows up as read > sizeBytes instead of being cut silently.
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[sizeBytes + 1]);
        DWORD read = 0;
        if (!buffer) {
            hr = E_OUTOFMEMORY;
        } else if (!ReadFile(file, buffer.get(), sizeBytes + 1, &read, nullptr)) {
            hr = LastErrorToHResult();
        } else if (read > sizeBytes) {
            hr = VXINI_E_READSIZE;
        } else {
            hr = Parse(buffer.get(), read);
        }
    }
    CloseHandle(file);
    // Parse may have failed with the encoding already set; a failed load leaves an empty document
    // with the defaults.
    if (hr != 0) {
        Clear();
    }
    return hr;
}

HRESULT CIniFile::LoadFromBytes(const BYTE* data, DWORD sizeBytes) {
    Clear();
    // The limit is exclusive, as in LoadFromFile. The text is converted into m_text, so the
    // caller's bytes are not needed after the call.
    if (sizeBytes >= VXINI_MAX_FILE_BYTES) {
        return VXINI_E_TOOLARGE;
    }
    const HRESULT hr = Parse(data, sizeBytes);
    if (hr != 0) {
        Clear();
    }
    return hr;
}

HRESULT CIniFile::Parse(const BYTE* data, DWORD sizeBytes) {
    try {
        // Must come before the UTF-16 tests: FF FE 00 00 also begins with the UTF-16 mark FF FE.
        if (sizeBytes >= 4 &&
            ((data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF) ||
             (data[0] == 0xFF && data[1] == 0xFE && data[2] == 0 && data[3] == 0))) {
            return VXINI_E_UTF32;
        }
        if (sizeBytes >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
            m_encoding = Encoding::Utf16BE;
            m_markLength = 2;
        } else if (sizeBytes >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
            m_encoding = Encoding::Utf16LE;
            m_markLength = 2;
        } else if (sizeBytes >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
            m_encoding = Encoding::Utf8;
            m_markLength = 3;
        }
        const BYTE* body = data + m_markLength;
        const size_t bodyBytes = sizeBytes - m_markLength;
        if (m_encoding == Encoding::Utf16LE || m_encoding == Encoding::Utf16BE) {
            // An odd count takes in the zero byte that ends the read buffer.
            const size_t units = (bodyBytes + 1) / 2;
            // Five bytes give three units, the last one with 0 as its missing second byte.
            m_text.resize(units);
            for (size_t k = 0; k < units; ++k) {
                const BYTE first = body[2 * k];
                const BYTE second = 2 * k + 1 < bodyBytes ? body[2 * k + 1] : 0;
                // The bytes 41 00 in little-endian and 00 41 in big-endian order both give 0x0041,
                // "A".
                WCHAR unit = m_encoding == Encoding::Utf16LE ? WCHAR(first | (second << 8))
                                                             : WCHAR((first << 8) | second);
                // GetValue returns zero-terminated text, which a zero inside a value would cut
                // short.
                m_text[k] = unit == 0 ? u'?' : unit;
            }
        } else {
            std::string narrow(reinterpret_cast<const char*>(body), bodyBytes);
            // The conversion takes a zero-terminated string, so a zero byte would drop the rest of
            // the file.
            for (char& ch : narrow) {
                if (ch == 0) {
                    ch = '?';
                }
            }
            CWideText wide;
            const HRESULT hr = MultiByteToWideAlloc(
                narrow.c_str(), wide, m_encoding == Encoding::Utf8 ? CP_UTF8 : CP_ACP, 0);
            if (hr != 0) {
                return hr;
            }
            m_text = wide.get();
        }

        // Cut into lines, counting each kind of ending.
        DWORD crlf = 0, lfcr = 0, cr = 0, lf = 0;
        // m_text has its final content by now; the lines made below keep pointers into it.
        size_t start = 0;
        const size_t total = m_text.size();
        while (start < total) {
            size_t i = start;
            while (i < total && !IsLineEnd(m_text[i])) {
                ++i;
            }
            size_t end = i;
            if (i < total) {
                const WCHAR first = m_text[i];
                // Two different end characters form one ending, two equal ones do not: CR LF CR LF
                // ends two lines, and so does LF LF.
                const bool pair =
                    i + 1 < total && IsLineEnd(m_text[i + 1]) && m_text[i + 1] != first;
                end = i + (pair ? 2 : 1);
                if (first == u'\r') {
                    ++(pair ? crlf : cr);
                } else {
                    ++(pair ? lfcr : lf);
                }
            }
            auto line = std::make_unique<CIniLine>();
            line->text = m_text.data() + start;
            line->length = end - start;
            line->Parse();
            // From here the list holds the line, and Clear deletes it.
            line.release()->node.Append(m_lines);
            start = end;
        }
        // Used only for lines added later; loaded lines keep their own endings. A tie with CR LF
        // goes to CR LF: 2 and 2 give CR LF, while 3 LF against 2 CR LF give LF.
        if (lfcr > crlf && lfcr > cr && lfcr > lf) {
            m_lineEnding = u"\n\r";
        } else if (cr > crlf && cr > lf) {
            m_lineEnding = u"\r";
        } else if (lf > crlf) {
            m_lineEnding = u"\n";
        } else {
            m_lineEnding = u"\r\n";
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIniFile::WriteDocument(const Writer& write) const {
    static const BYTE kMarkLE[] = {0xFF, 0xFE};
    static const BYTE kMarkBE[] = {0xFE, 0xFF};
    static const BYTE kMarkUtf8[] = {0xEF, 0xBB, 0xBF};
    try {
        if (m_markLength != 0) {
            const BYTE* mark = m_encoding == Encoding::Utf16LE   ? kMarkLE
                               : m_encoding == Encoding::Utf16BE ? kMarkBE
                                                                 : kMarkUtf8;
            // The third argument is the code to return when the writer can put out nothing more,
            // so the result tells which part was cut off.
            const HRESULT hr = write(mark, m_markLength, VXINI_E_WRITEMARK);
            if (hr != 0) {
                return hr;
            }
        }
        const bool wide = m_encoding == Encoding::Utf16LE || m_encoding == Encoding::Utf16BE;
        std::vector<BYTE> bytes;
        for (CIniLine* line = CIniLine::FromNode(m_lines.first); line; line = line->NextLine()) {
            HRESULT hr = 0;
            if (wide) {
                // Twice the length must fit the DWORD byte count: 0x7FFFFFFF units make 0xFFFFFFFE
                // bytes.
                if (line->length > 0x7FFFFFFFu) {
                    return VXINI_E_LINETOOLONG;
                }
                bytes.resize(line->length * 2);
                const bool little = m_encoding == Encoding::Utf16LE;
                for (size_t k = 0; k < line->length; ++k) {
                    const WCHAR unit = line->text[k];
                    bytes[2 * k] = BYTE(little ? unit : unit >> 8);
                    bytes[2 * k + 1] = BYTE(little ? unit >> 8 : unit);
                }
                hr = write(bytes.data(), DWORD(bytes.size()), VXINI_E_WRITEUTF16);
            } else {
                // The copy supplies the terminating zero that the conversion needs and the line's
                // text lacks.
                const std::u16string text(line->text, line->length);
                CNarrowText narrow;
                hr = WideToMultiByteAlloc(text.c_str(), narrow,
                                          m_encoding == Encoding::Utf8 ? CP_UTF8 : CP_ACP, 0);
                if (hr != 0) {
                    return hr;
                }
                const size_t count = std::strlen(narrow.get());
                if (count > 0xFFFFFFFFu) {
                    return VXINI_E_LINETOOLONG;
                }
                hr = write(narrow.get(), DWORD(count), VXINI_E_WRITECONVERTED);
            }
            if (hr != 0) {
                return hr;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIniFile::SaveToBytes(std::string& bytes) const {
    bytes.clear();
    // On a failure bytes may hold the lines written so far, so the result must be checked before
    // they are used.
    return WriteDocument([&bytes](const void* data, DWORD sizeBytes, HRESULT) -> HRESULT {
        bytes.append(static_cast<const char*>(data), sizeBytes);
        return 0;
    });
}

HRESULT CIniFile::SaveToFile(const WCHAR* path) const {
    if (!path || !*path) {
        return E_INVALIDARG;
    }
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        return HRESULT_FROM_WIN32(host.error);
    }
    // A link stays a link: its target is what gets the new content.
    std::string target;
    if (!FinalTarget(host.hostPath, target)) {
        return ErrnoResult();
    }
    struct stat status {};
    const bool exists = stat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        return ErrnoResult();
    }
    // Folders, devices and pipes are refused, since the rename would put a plain file in their
    // place.
    if (exists && !S_ISREG(status.st_mode)) {
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    // A read-only file is made writable, as its first open for writing fails.
    const mode_t mode = exists ? (status.st_mode & 07777) | S_IWUSR : 0;

    // The new content goes to a sibling file first, which then replaces the
    // old file in one rename: a failed write never leaves a cut file behind.
    std::string temporary;
    // Made in the target's own folder because a rename cannot cross file systems.
    const int file = CreateSibling(target, temporary);
    if (file < 0) {
        if (exists && (errno == EACCES || errno == EPERM)) {
            return SaveInPlace(target, mode);  // the folder may not be written
        }
        return ErrnoResult();
    }
    if (exists && !TakeOwnerAndMode(file, status, mode)) {
        // Only the file itself can keep an owner this process cannot give.
        const bool inPlace = errno == EPERM;
        // The error is captured before close and unlink, which may change errno.
        HRESULT hr = ErrnoResult();
        close(file);
        unlink(temporary.c_str());
        return inPlace ? SaveInPlace(target, mode) : hr;
    }
    HRESULT hr = WriteDocument(WriterTo(file));
    // The content is forced to disk before the rename, so that after a crash the name does not
    // lead to a file whose data was never stored.
    if (hr == 0 && fsync(file) != 0) {
        hr = ErrnoResult();
    }
    // close stands first in the condition so that it runs even after a failure; its own error
    // counts only when there was none before.
    if (close(file) != 0 && hr == 0) {
        hr = ErrnoResult();
    }
    if (hr == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
        hr = ErrnoResult();
    }
    // The old file is still untouched here; only the sibling has to go.
    if (hr != 0) {
        unlink(temporary.c_str());
    }
    return hr;
}

HRESULT CIniFile::SaveInPlace(const std::string& target, uint32_t mode) const {
    struct stat status {};
    // The mode is changed only when the owner's write bit is missing, for example 0444 to 0644.
    if (stat(target.c_str(), &status) == 0 && !(status.st_mode & S_IWUSR) &&
        chmod(target.c_str(), mode_t(mode)) != 0) {
        return ErrnoResult();
    }
    const int file = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return ErrnoResult();
    }
    // Written over the old content from the start, then cut at the end of
    // what was written.
    off_t written = 0;
    // Unlike the rename, this overwrites the file itself, which keeps its owner and links; a
    // failure midway leaves it part new, part old.
    const Writer writeAll = WriterTo(file);
    HRESULT hr = WriteDocument([&](const void* data, DWORD sizeBytes, HRESULT shortCode) {
        const HRESULT result = writeAll(data, sizeBytes, shortCode);
        written += result == 0 ? off_t(sizeBytes) : 0;
        return result;
    });
    // When 300 bytes replace 500, the last 200 old ones are cut here. Skipped after a failure,
    // when written does not cover the part that failed.
    if (hr == 0 && ftruncate(file, written) != 0) {
        hr = ErrnoResult();
    }
    if (hr == 0 && fsync(file) != 0) {
        hr = ErrnoResult();
    }
    if (close(file) != 0 && hr == 0) {
        hr = ErrnoResult();
    }
    return hr;
}

void CIniFile::Find(const WCHAR* section, const WCHAR* key, CIniLine*& keyLine,
                    CIniLine*& lastInSection) const {
    keyLine = nullptr;
    lastInSection = nullptr;
    bool inSection = false;
    for (CIniLine* line = CIniLine::FromNode(m_lines.first); line; line = line->NextLine()) {
        if (line->isSection) {
            // Sections that repeat a name count as one. Lines before the first section line belong
            // to none and are never found.
            inSection = EqualsNoCase(line->Section(), section);
        }
        if (!inSection) {
            continue;
        }
        // The section line itself counts, so an empty section still gives a place for a new key;
        // null means that the section does not exist.
        lastInSection = line;
        // The first match wins, but the loop goes on because the section's last line is still
        // needed.
        if (!keyLine && line->IsKeyLine() && EqualsNoCase(line->Key(), key)) {
            keyLine = line;
        }
    }
}

HRESULT CIniFile::GetValue(const WCHAR* section, const WCHAR* key, CWideText& out,
                           HRESULT whenAbsent) const {
    // Cleared first, so out is null whenever no value was found, even if the caller passes 0 as
    // whenAbsent.
    out.reset();
    if (!section || !key) {
        return E_INVALIDARG;
    }
    CIniLine* keyLine = nullptr;
    CIniLine* last = nullptr;
    Find(section, key, keyLine, last);
    if (!keyLine) {
        return whenAbsent;
    }
    std::u16string_view value = keyLine->Value();
    // Only a matching pair is removed: 'x' gives x, while a single quote character or a mixed pair
    // stays as it is.
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    // There is no try block in this method, so the allocation reports failure through null.
    CWideText copy(new (std::nothrow) WCHAR[value.size() + 1]);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    std::copy(value.begin(), value.end(), copy.get());
    copy[value.size()] = 0;
    out = std::move(copy);
    return 0;
}

HRESULT CIniFile::SetValue(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
    if (!section || !key || !value) {
        return E_INVALIDARG;
    }
    try {
        CIniLine* keyLine = nullptr;
        CIniLine* last = nullptr;
        Find(section, key, keyLine, last);
        if (keyLine) {
            const std::u16string_view text(keyLine->text, keyLine->length);
            const std::u16string_view old = keyLine->Value();
            WCHAR quote = u'"';
            if (old.size() >= 2 && IsQuote(old.front()) && old.back() == old.front()) {
                quote = old.front();
            }
            // Built apart, since the pieces are views of the text that SetOwnText replaces.
            // Indentation, spacing around the equals sign and the line end stay: with the key Name
            // and the value y, "  name = 'x' " becomes "  Name = 'y' ".
            std::u16string line;
            line.append(text.substr(0, keyLine->keyPos));
            line.append(key);
            line.append(text.substr(keyLine->keyPos + keyLine->keyLength,
                                    keyLine->valuePos - keyLine->keyPos - keyLine->keyLength));
            line.push_back(quote);
            line.append(value);
            line.push_back(quote);
            line.append(text.substr(keyLine->valuePos + keyLine->valueLength));
            keyLine->SetOwnText(std::move(line));
            return 0;
        }

        // A new key line, after the section's last line or in a new section
        // at the end; the file keeps ending the way it ended.
        std::unique_ptr<CIniLine> sectionLine;
        // Null only for an empty document, and then the section line made below takes the anchor's
        // place.
        CIniLine* anchor = last ? last : CIniLine::FromNode(m_lines.last);
        if (!last) {
            sectionLine = std::make_unique<CIniLine>();
            std::u16string text = u"[";
            text.append(section);
            text.append(u"]");
            text.append(m_lineEnding);
            sectionLine->SetOwnText(std::move(text));
        }
        // In a file ending in "x=1" without a line end, that line gets one and the new last line
        // goes without.
        const bool anchorEnded = anchor && anchor->HasLineEnd();
        std::u16string anchorText;
        if (anchor && !anchorEnded) {
            anchorText.assign(anchor->text, anchor->length);
            anchorText.append(m_lineEnding);
        }
        // The remaining strings are built before anything is linked or changed, so running out of
        // memory leaves the document as it was.
        auto keyText = std::make_unique<CIniLine>();
        std::u16string text(key);
        text.append(u"=\"");
        text.append(value);
        text.push_back(u'"');
        if (anchorEnded) {
            text.append(m_lineEnding);
        }
        keyText->SetOwnText(std::move(text));

        // Nothing below allocates.
        if (anchor && !anchorEnded) {
            anchor->SetOwnText(std::move(anchorText));
        }
        CIniLine* after = anchor;
        if (sectionLine) {
            if (after) {
                sectionLine->node.InsertAfter(after->node);
            } else {
                sectionLine->node.Append(m_lines);
            }
            after = sectionLine.release();
        }
        // after is never null here: without an anchor there was no section, so a section line was
        // made and linked above.
        keyText->node.InsertAfter(after->node);
        keyText.release();
        return 0;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
