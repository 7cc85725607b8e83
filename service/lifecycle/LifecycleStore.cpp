/*
 * Keeps four value/XRef pairs in LC.INI and provides flock-based locks that work across processes.
 * RootFolder, OpenMakerFolder and OpenStoreFolder resolve and create the folders, and the file is
 * then reached through folder descriptors. ReadStamp fills the fields, the Set methods change them
 * in memory and mark them, and WriteStamp merges the marked pairs into a freshly loaded copy of
 * the file. ReadStamp and WriteStamp take no lock themselves, so a caller that reads, changes and
 * writes holds the file mutex across all three.
 */
#include "service/lifecycle/LifecycleStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "include/IniFile.h"
#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

constexpr const WCHAR* kMakerFolder = u"Tolvak";
constexpr const WCHAR* kStoreFolder = u"{086A63F0-6B13-4F29-9695-134E7A01E963}";
constexpr const WCHAR* kIniName = u"LC.INI";
constexpr const char* kFileMutexName = "Vorlinde_BVCGlobal_File";
constexpr const char* kSystemEventName = "Vorlinde_BVCGlobal_System";
constexpr const char* kProductEventPrefix = "Vorlinde_BVCGlobal_Product_";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// HRESULT_FROM_WIN32 maps 0 to success, so an error path that finds errno at 0 gets E_FAIL
// instead.
HRESULT FromErrno(int error) {
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(Win32FromErrno(error));
}

// A lock file name for any product id: characters outside [A-Za-z0-9_-] go
// as %XX of their UTF-8 bytes, so that no id can name another path.
std::string LockName(const char* prefix, const CStringW& suffix) {
    std::string name = prefix;
    // An id that is not valid UTF-16 becomes "?" and so ends in %3F, which makes all such ids
    // share one lock. A valid id such as "AB 1" gives AB%201.
    const std::string utf8 = Utf16ToUtf8(suffix.Str()).value_or("?");
    static const char* digits = "0123456789ABCDEF";
    for (const char c : utf8) {
        const auto byte = uint8_t(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || byte == '_' || byte == '-') {
            name += c;
        } else {
            name += '%';
            name += digits[byte >> 4];
            name += digits[byte & 0xF];
        }
    }
    return name;
}

// Creates (or opens) a folder below parentFd without following a link, and
// makes sure it is the service's: owned by this process's user or root, with
// the service's mode.
HRESULT OpenServiceFolder(int parentFd, const char* name, int& fd) {
    // An existing entry is accepted here whatever it is; the open and the owner check below decide
    // whether it can be used.
    if (mkdirat(parentFd, name, kFolderMode) != 0 && errno != EEXIST) {
        return FromErrno(errno);
    }
    fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        TraceError(kTrace, u"lifecycle store folder refused: %S (%d)", name, int(error));
        return FromErrno(error);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || (info.st_uid != geteuid() && info.st_uid != 0)) {
        TraceError(kTrace, u"lifecycle store folder %S has another owner", name);
        close(fd);
        fd = -1;
        return E_ACCESSDENIED;
    }
    // The umask can cut the mode given to mkdirat, for example 0755 to 0700 under 077, so it is
    // set again here. Only the owner or root may change it, hence a root-owned folder is left
    // alone when another user runs this.
    if (info.st_uid == geteuid() && (info.st_mode & 07777) != kFolderMode) {
        fchmod(fd, kFolderMode);
    }
    return S_OK;
}

// Strips spaces and tabs from both ends and keeps those inside: "  a b " gives "a b". Null and
// all-blank text both give an empty string.
std::u16string Trimmed(const WCHAR* text) {
    std::u16string value = text ? text : u"";
    const size_t first = value.find_first_not_of(u" \t");
    if (first == std::u16string::npos) {
        return std::u16string();
    }
    const size_t last = value.find_last_not_of(u" \t");
    return value.substr(first, last - first + 1);
}

}  // namespace

HRESULT CMachineLock::Acquire(const std::string& lockFolder, const char* name) {
    return Open(lockFolder, name, true);
}

HRESULT CMachineLock::TryAcquire(const std::string& lockFolder, const char* name) {
    return Open(lockFolder, name, false);
}

// Takes an exclusive flock on a file in lockFolder and keeps the descriptor as the sign of
// ownership; a second call while it is held succeeds without locking again. The lock belongs to
// the open file, so another CMachineLock in the same process competes for it like another process
// would. With wait false, a lock held elsewhere gives LIFECYCLE_E_IN_PROGRESS.
HRESULT CMachineLock::Open(const std::string& lockFolder, const char* name, bool wait) {
    if (m_fd >= 0) {
        return S_OK;
    }
    // LockFolder reports its failures as an empty string; without this check the path would start
    // at the file system root.
    if (lockFolder.empty()) {
        return E_FAIL;
    }
    const std::string path = lockFolder + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno == EACCES) {
        // Another user's process takes the lock through the service's file.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return FromErrno(errno);
    }
    int locked = 0;
    // A signal can interrupt the wait without the lock being taken, so the call is repeated.
    do {
        locked = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? LIFECYCLE_E_IN_PROGRESS : FromErrno(error);
    }
    m_fd = fd;
    return S_OK;
}

// Closing the descriptor releases the lock. The file stays on disk: removing it would let one
// process hold the old file while another locks a new one of the same name.
void CMachineLock::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

CBVCGlobal::CBVCGlobal(const WCHAR* rootFolder, const WCHAR* stampName, const WCHAR* productId)
    : m_rootFolder(rootFolder), m_stampName(stampName), m_productId(productId) {}

// Changes not yet saved by WriteStamp are dropped here; only the locks are released.
CBVCGlobal::~CBVCGlobal() {
    CloseSystemEvent();
    CloseProductEvent();
    ReleaseFileMutex();
}

// A root given to the constructor wins over the common application data folder, which is created
// if needed. A bare E_FAIL from the lookup is replaced by a code that names the cause.
HRESULT CBVCGlobal::RootFolder(CStringW& root) {
    if (!m_rootFolder.IsEmpty()) {
        root = m_rootFolder;
        return S_OK;
    }
    WCHAR buffer[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                        SHGFP_TYPE_CURRENT, buffer);
    if (FAILED(hr)) {
        return hr == E_FAIL ? LIFECYCLE_E_NO_COMMON_APPDATA : hr;
    }
    root = buffer;
    return S_OK;
}

// On success the caller owns makerFd and must close it. hostPath may be set even when the folder
// was refused, so the result has to be checked first.
HRESULT CBVCGlobal::OpenMakerFolder(int& makerFd, std::string& hostPath) {
    makerFd = -1;
    CStringW root;
    HRESULT hr = RootFolder(root);
    if (FAILED(hr)) {
        return hr;
    }
    const HostPathResult host = WindowsPathToHost(root.Str());
    if (!host.Ok()) {
        return HRESULT_FROM_WIN32(host.error);
    }
    const int rootFd = open(host.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        return FromErrno(errno);
    }
    // The narrow spelling of kMakerFolder, from which GetIniPath builds its Windows path; the two
    // must change together.
    hr = OpenServiceFolder(rootFd, "Tolvak", makerFd);
    close(rootFd);
    hostPath = host.hostPath + "/Tolvak";
    return hr;
}

std::string CBVCGlobal::LockFolder() {
    int makerFd = -1;
    std::string hostPath;
    if (FAILED(OpenMakerFolder(makerFd, hostPath))) {
        return std::string();
    }
    close(makerFd);
    return hostPath;
}

// Blocks until the current holder lets go, unlike the system and product events, which fail at
// once when they are held elsewhere.
HRESULT CBVCGlobal::AcquireFileMutex() {
    return m_fileMutex.Acquire(LockFolder(), kFileMutexName);
}

void CBVCGlobal::ReleaseFileMutex() {
    m_fileMutex.Close();
}

HRESULT CBVCGlobal::CreateSystemEvent() {
    return m_systemEvent.TryAcquire(LockFolder(), kSystemEventName);
}

HRESULT CBVCGlobal::CreateProductEvent() {
    if (m_productEvent.Held()) {
        return S_OK;
    }
    const std::string name = LockName(kProductEventPrefix, m_productId);
    return m_productEvent.TryAcquire(LockFolder(), name.c_str());
}

void CBVCGlobal::CloseSystemEvent() {
    m_systemEvent.Close();
}

void CBVCGlobal::CloseProductEvent() {
    m_productEvent.Close();
}

// Each service folder is opened relative to its parent's descriptor, so renaming a parent or
// putting a link in its place after it was opened does not redirect the lookup. The caller closes
// folderFd.
HRESULT CBVCGlobal::OpenStoreFolder(int& folderFd) {
    folderFd = -1;
    int makerFd = -1;
    std::string hostPath;
    HRESULT hr = OpenMakerFolder(makerFd, hostPath);
    if (FAILED(hr)) {
        return hr;
    }
    const std::string store = Utf16ToUtf8(kStoreFolder).value_or("");
    hr = OpenServiceFolder(makerFd, store.c_str(), folderFd);
    close(makerFd);
    return hr;
}

// Also creates and checks the folders, and fails if they are refused, but LC.INI itself need not
// exist. Roots "C:\Data" and "C:\Data\" give the same path, as the separator is added only when it
// is absent.
HRESULT CBVCGlobal::GetIniPath(CStringW& path) {
    CStringW root;
    HRESULT hr = RootFolder(root);
    if (FAILED(hr)) {
        return hr;
    }
    int folderFd = -1;
    hr = OpenStoreFolder(folderFd);
    if (FAILED(hr)) {
        return hr;
    }
    close(folderFd);
    path = root;
    if (!path.IsEmpty() && path[path.GetLength() - 1] != u'\\') {
        path += u'\\';
    }
    path += kMakerFolder;
    path += u'\\';
    path += kStoreFolder;
    path += u'\\';
    path += kIniName;
    return S_OK;
}

// A missing or empty file counts as success and leaves document as it was passed in, so a first
// run starts from an empty store.
HRESULT CBVCGlobal::LoadDocument(int folderFd, CIniFile& document) {
    std::string bytes;
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the type check below then
    // refuses it.
    const int fd = openat(folderFd, "LC.INI", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return S_OK;
        }
        TraceError(kTrace, u"LC.INI refused: %d", int(error));
        return FromErrno(error);
    }
    struct stat info {};
    HRESULT hr = S_OK;
    if (fstat(fd, &info) != 0) {
        hr = FromErrno(errno);
    } else if (S_ISDIR(info.st_mode)) {
        hr = LIFECYCLE_E_STORE_IS_FOLDER;
    } else if (!S_ISREG(info.st_mode) || (info.st_uid != geteuid() && info.st_uid != 0)) {
        TraceError(kTrace, u"LC.INI is not the service's file");
        hr = E_ACCESSDENIED;
    } else if (uint64_t(info.st_size) >= VXINI_MAX_FILE_BYTES) {
        hr = VXINI_E_TOOLARGE;
    }
    if (SUCCEEDED(hr) && info.st_uid == geteuid() && (info.st_mode & 07777) != kFileMode) {
        fchmod(fd, kFileMode);
    }
    // The size is checked again while reading because the file can grow after fstat. The limit is
    // exclusive: exactly VXINI_MAX_FILE_BYTES is already too large.
    char buffer[8192];
    while (SUCCEEDED(hr)) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            hr = FromErrno(errno);
        } else if (got == 0) {
            break;
        } else if (bytes.size() + size_t(got) >= VXINI_MAX_FILE_BYTES) {
            hr = VXINI_E_TOOLARGE;
        } else {
            bytes.append(buffer, size_t(got));
        }
    }
    close(fd);
    if (SUCCEEDED(hr) && !bytes.empty()) {
        hr = document.LoadFromBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                    DWORD(bytes.size()));
    }
    return hr;
}

// Reads all eight texts into locals before touching a field, so a failed read keeps the old fields
// and their change marks. A successful one overwrites changes that were not yet saved.
HRESULT CBVCGlobal::ReadStamp() {
    int folderFd = -1;
    HRESULT hr = OpenStoreFolder(folderFd);
    if (FAILED(hr)) {
        return hr;
    }
    CIniFile document;
    hr = LoadDocument(folderFd, document);
    close(folderFd);
    if (FAILED(hr)) {
        return hr;
    }
    const CStringW stampSection = CStringW(u"Stamp_") + m_stampName;
    const CStringW productSection = CStringW(u"Product_") + m_productId;
    const WCHAR* sections[] = {u"MID", stampSection, u"System", productSection};
    std::u16string values[8];
    // Two steps per section, Value then XRef: i = 5 reads XRef of sections[2], "System", and ends
    // up in m_systemXRef. The order of fields below must follow this.
    for (int i = 0; i < 8; ++i) {
        CWideText text;
        hr = document.GetValue(sections[i / 2], i % 2 == 0 ? u"Value" : u"XRef", text, S_OK);
        if (FAILED(hr)) {
            return hr;
        }
        values[i] = Trimmed(text.get());
    }
    CStringW* fields[] = {&m_midValue,    &m_midXRef,    &m_stampValue,   &m_stampXRef,
                          &m_systemValue, &m_systemXRef, &m_productValue, &m_productXRef};
    for (int i = 0; i < 8; ++i) {
        *fields[i] = std::move(values[i]);
    }
    m_midChanged = m_stampChanged = m_systemChanged = m_productChanged = false;
    return S_OK;
}

HRESULT CBVCGlobal::WriteStamp() {
    if (!m_midChanged && !m_stampChanged && !m_systemChanged && !m_productChanged) {
        return S_OK;
    }
    int folderFd = -1;
    HRESULT hr = OpenStoreFolder(folderFd);
    if (FAILED(hr)) {
        return hr;
    }
    // The file is loaded again rather than rebuilt from the fields, so sections of other products
    // and stamps, and pairs not marked here, keep what is on disk. If loading fails, the steps
    // below are skipped and the file is not replaced.
    CIniFile document;
    hr = LoadDocument(folderFd, document);
    const CStringW stampSection = CStringW(u"Stamp_") + m_stampName;
    const CStringW productSection = CStringW(u"Product_") + m_productId;
    const struct {
        bool changed;
        const WCHAR* section;
        const CStringW& value;
        const CStringW& xref;
    } pairs[] = {
        {m_midChanged, u"MID", m_midValue, m_midXRef},
        {m_stampChanged, stampSection, m_stampValue, m_stampXRef},
        {m_systemChanged, u"System", m_systemValue, m_systemXRef},
        {m_productChanged, productSection, m_productValue, m_productXRef},
    };
    for (const auto& pair : pairs) {
        if (FAILED(hr) || !pair.changed) {
            continue;
        }
        // The document writes new values in double quotes.
        hr = document.SetValue(pair.section, u"Value", pair.value);
        if (SUCCEEDED(hr)) {
            hr = document.SetValue(pair.section, u"XRef", pair.xref);
        }
    }
    std::string out;
    if (SUCCEEDED(hr)) {
        hr = document.SaveToBytes(out);
    }
    // A sibling file renamed over LC.INI: a failed write leaves the old store,
    // and a link in LC.INI's place is replaced, never written through.
    for (int attempt = 0; SUCCEEDED(hr) && attempt < 2; ++attempt) {
        // A process that died earlier under the same id may have left this file, and O_EXCL would
        // then refuse to create it, so it is removed first.
        const std::string temporary = "LC.INI.kx" + std::to_string(getpid());
        unlinkat(folderFd, temporary.c_str(), 0);
        const int fd = openat(folderFd, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        HRESULT saved = fd < 0 ? FromErrno(errno) : S_OK;
        size_t written = 0;
        // write may take only part of the data, so written marks where the next call continues.
        while (SUCCEEDED(saved) && written < out.size()) {
            const ssize_t n = write(fd, out.data() + written, out.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            saved = n < 0 ? FromErrno(errno) : S_OK;
            written += n > 0 ? size_t(n) : 0;
        }
        // fchmod undoes the effect of the umask, and fsync puts the data on disk before the
        // rename, so that a crash does not leave LC.INI naming an incomplete file.
        if (SUCCEEDED(saved) && (fchmod(fd, kFileMode) != 0 || fsync(fd) != 0)) {
            saved = FromErrno(errno);
        }
        if (fd >= 0) {
            close(fd);
        }
        if (SUCCEEDED(saved) && renameat(folderFd, temporary.c_str(), folderFd, "LC.INI") != 0) {
            saved = FromErrno(errno);
        }
        if (SUCCEEDED(saved)) {
            // The marks are cleared only after the rename, so a failed save keeps the changes for
            // a later WriteStamp.
            m_midChanged = m_stampChanged = m_systemChanged = m_productChanged = false;
            close(folderFd);
            return S_OK;
        }
        unlinkat(folderFd, temporary.c_str(), 0);
        TraceError(kTrace, u"LC.INI could not be saved: 0x%08X", uint32_t(saved));
        // Success here only lets the loop run its second attempt; if that fails too, its error is
        // the one returned.
        hr = attempt == 0 ? S_OK : saved;
    }
    close(folderFd);
    return hr;
}

// Changes the fields in memory only. Both copies are made first, so running out of memory leaves
// the old pair and its mark intact. Setting an equal value still marks the pair, and WriteStamp
// then saves it.
HRESULT CBVCGlobal::SetPair(CStringW& value, CStringW& xref, bool& changed, const WCHAR* newValue,
                            const WCHAR* newXRef) {
    try {
        CStringW valueCopy(newValue);
        CStringW xrefCopy(newXRef);
        value = std::move(valueCopy);
        xref = std::move(xrefCopy);
        changed = true;
        return S_OK;
    } catch (const CResultException&) {
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Goes to the section MID, whose name holds neither stamp name nor product id, so objects using
// the same root share this pair.
HRESULT CBVCGlobal::SetMid(const WCHAR* value, const WCHAR* xref) {
    return SetPair(m_midValue, m_midXRef, m_midChanged, value, xref);
}

HRESULT CBVCGlobal::SetStamp(const WCHAR* value, const WCHAR* xref) {
    return SetPair(m_stampValue, m_stampXRef, m_stampChanged, value, xref);
}

HRESULT CBVCGlobal::SetSystemStamp(const WCHAR* value, const WCHAR* xref) {
    return SetPair(m_systemValue, m_systemXRef, m_systemChanged, value, xref);
}

// Goes to the section "Product_" plus the product id, which keeps the pairs of different products
// apart in one file.
HRESULT CBVCGlobal::SetProductStamp(const WCHAR* value, const WCHAR* xref) {
    return SetPair(m_productValue, m_productXRef, m_productChanged, value, xref);
}
