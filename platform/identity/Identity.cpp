/*
 * Turns Unix uids and gids into Windows SIDs and answers token, SID and user-name calls in those
 * terms. MakeSid builds the binary form for the token records and the uid mapping, while SidBytes
 * and SidText convert between that form and text. Opening a token takes a snapshot through
 * CurrentIdentity and puts it behind a handle. GetTokenInformation later reads that snapshot,
 * makes the SIDs for the class asked for, and passes them through LayOut and WriteInformation into
 * the caller's buffer. Calls that hand out a new SID or string allocate it with LocalAlloc, so the
 * caller owns it.
 */
#include "platform/identity/Identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/KernelObject.h"
#include "platform/identity/Session.h"
#include "platform/memory/Memory.h"
#include "platform/text/Utf.h"

namespace vxplat {
namespace {

// One revision byte, one sub-authority count byte and six authority bytes; the sub-authorities
// follow at four bytes each.
constexpr size_t kSidHeaderBytes = 8;
// The authority field is six bytes wide, so a larger number could not be stored without losing its
// top bits.
constexpr uint64_t kMaxAuthority = (uint64_t(1) << 48) - 1;
constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr DWORD kSecurityMandatorySystemRid = 0x4000;

using SidBuffer = std::vector<BYTE>;

// The authority is stored most significant byte first, but each sub-authority least significant
// byte first. MakeSid(22, {1, 1000}) gives 16 bytes: 01 02, then 00 00 00 00 00 16, then 01 00 00
// 00, then E8 03 00 00 (hex).
SidBuffer MakeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities) {
    SidBuffer sid(kSidHeaderBytes + 4 * subAuthorities.size());
    sid[0] = 1;
    sid[1] = BYTE(subAuthorities.size());
    for (int i = 0; i < 6; ++i) sid[2 + i] = BYTE(authority >> (8 * (5 - i)));
    size_t at = kSidHeaderBytes;
    for (DWORD sub : subAuthorities) {
        for (int i = 0; i < 4; ++i) sid[at++] = BYTE(sub >> (8 * i));
    }
    return sid;
}

// Root's SID has one sub-authority (12 bytes) and any other user's has two (16 bytes).
// UidForSidString must be kept in step with both forms.
SidBuffer UserSid(uint32_t uid) {
    return uid == 0 ? MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID}) : MakeSid(22, {1, uid});
}

// Reads decimal, or hexadecimal after "0x". Empty text, a foreign character or a value above
// maximum gives none. A bare "0x" stays in base 10 and fails at the 'x'.
std::optional<uint64_t> ParseNumber(std::u16string_view text, uint64_t maximum) {
    uint64_t value = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    for (char16_t c : text) {
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        // The limit is tested after every digit, so value is at most maximum before the next
        // multiplication. With the largest maximum used here, 48 bits, a further hex digit needs
        // 52 bits and cannot overflow.
        value = value * base + uint64_t(digit);
        if (value > maximum)
            return std::nullopt;
    }
    return value;
}

// The administrators' group id, when the group exists.
std::optional<gid_t> AdminGroupId() {
    // An empty variable counts as unset. The environment is read on each call, so a change shows
    // up in the next token or check.
    const char* name = std::getenv("VX_ADMIN_GROUP");
    if (!name || !*name)
        name = "sudo";
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrnam_r returns 0 with a null result when the group does not exist, so both the return
    // value and found must be tested.
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// The process's identity when a token is opened.
class CTokenObject : public CKernelObject {
public:
    uint32_t uid = 0;
    std::vector<gid_t> groups;  // the effective group first
    // Also true for root. Whether the group is enabled or deny-only is decided later, from uid.
    bool administrator = false;
    DWORD sessionId = 0;
};

// Built once per opened token, so later changes to the process's ids or session do not reach a
// token that is already open.
std::shared_ptr<CTokenObject> CurrentIdentity() {
    auto token = std::make_shared<CTokenObject>();
    token->uid = geteuid();
    token->groups.push_back(getegid());
    // A size of 0 only asks for the number of groups. The list is used only if the second call
    // returns that same number; otherwise the token keeps just the effective group.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> supplementary(size_t(std::max(count, 0)));
    if (count > 0 && getgroups(count, supplementary.data()) == count) {
        for (gid_t gid : supplementary) {
            // The system may or may not list the effective group among the supplementary ones, so
            // duplicates are dropped to give each gid one SID.
            if (std::find(token->groups.begin(), token->groups.end(), gid) == token->groups.end())
                token->groups.push_back(gid);
        }
    }
    std::optional<gid_t> admins = AdminGroupId();
    token->administrator =
        token->uid == 0 || (admins && std::find(token->groups.begin(), token->groups.end(),
                                                *admins) != token->groups.end());
    token->sessionId = SessionIdOfProcess(GetCurrentProcessId()).value_or(1);
    return token;
}

// Lays out a record followed by the SIDs it points at, as the callers expect.
struct SidRecordLayout {
    // Parallel to attributes: entry i of one belongs to entry i of the other, and LayOut indexes
    // both with the same i.
    std::vector<SidBuffer> sids;
    std::vector<DWORD> attributes;
};

// Supports the usual two calls: the first, with a null or short buffer, fails but stores the size
// needed, and the second passes a buffer of that size. Nothing is copied unless the whole record
// fits.
BOOL WriteInformation(const std::vector<BYTE>& bytes, void* information, DWORD length,
                      DWORD* returnLength) {
    if (!returnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returnLength = DWORD(bytes.size());
    if (!information || length < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(information, bytes.data(), bytes.size());
    return TRUE;
}

// The SID entries (header) of a record at `base`, then the SIDs themselves.
std::vector<BYTE> LayOut(size_t headerBytes, size_t entriesOffset, const SidRecordLayout& layout,
                         BYTE* base) {
    // The header starts zeroed, so padding and fields not written here, such as the group count,
    // are zero until the caller fills them.
    std::vector<BYTE> bytes(headerBytes);
    size_t at = headerBytes;
    for (size_t i = 0; i < layout.sids.size(); ++i) {
        // The pointer refers to the caller's buffer at base, not to this temporary vector, because
        // the bytes are copied there unchanged. With 8-byte pointers, TOKEN_USER takes 16 bytes,
        // so the SID of uid 1000 sits at base + 16 and the record is 32 bytes long.
        SID_AND_ATTRIBUTES entry{base + at, layout.attributes[i]};
        std::memcpy(bytes.data() + entriesOffset + i * sizeof entry, &entry, sizeof entry);
        // Appending may move the vector's storage, which is why the entry above is written through
        // a fresh bytes.data() on each pass.
        bytes.insert(bytes.end(), layout.sids[i].begin(), layout.sids[i].end());
        at += layout.sids[i].size();
    }
    return bytes;
}

// Reads the count byte without checks, so the caller must already know that the header is
// readable.
size_t SidLength(const BYTE* sid) {
    return kSidHeaderBytes + 4 * size_t(sid[1]);
}

}  // namespace

std::u16string SidStringForUid(uint32_t uid) {
    // The result is dereferenced unchecked because UserSid output meets SidText's conditions:
    // revision 1, one or two sub-authorities, and a matching size.
    return *SidText(UserSid(uid).data(), UserSid(uid).size());
}

std::optional<uint32_t> UidForSidString(std::u16string_view sid) {
    std::optional<std::vector<BYTE>> bytes = SidBytes(sid);
    if (!bytes)
        return std::nullopt;
    if (*bytes == UserSid(0))
        return 0;
    // The uid placeholder fills the last four bytes. The size and the first 12 bytes must match,
    // which leaves bytes 12 to 15 as the uid.
    const SidBuffer prefix = MakeSid(22, {1, 0});
    if (bytes->size() != prefix.size() ||
        !std::equal(prefix.begin(), prefix.end() - 4, bytes->begin()))
        return std::nullopt;
    uint32_t uid = 0;
    for (int i = 0; i < 4; ++i) uid |= uint32_t((*bytes)[12 + i]) << (8 * i);
    // Uid 0 in this form is refused, because root's SID is the one tested above; each uid thus
    // keeps a single SID.
    return uid == 0 ? std::nullopt : std::optional<uint32_t>(uid);
}

std::optional<std::vector<BYTE>> SidBytes(std::u16string_view text) {
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-')
        return std::nullopt;
    text.remove_prefix(2);
    std::vector<std::u16string_view> parts;
    // Splits at every dash and keeps empty parts, so "S-1-5-" yields a last part that ParseNumber
    // refuses.
    for (;;) {
        const size_t dash = text.find(u'-');
        parts.push_back(text.substr(0, dash));
        if (dash == std::u16string_view::npos)
            break;
        text.remove_prefix(dash + 1);
    }
    // Revision and authority are required and sub-authorities are optional: "S-1-5-18" has three
    // parts, "S-1-5" has two and gives a bare 8-byte SID.
    if (parts.size() < 2 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES)
        return std::nullopt;
    std::optional<uint64_t> revision = ParseNumber(parts[0], 255);
    std::optional<uint64_t> authority = ParseNumber(parts[1], kMaxAuthority);
    // An empty optional compares unequal to 1, so this also catches a revision that did not parse.
    if (revision != 1 || !authority)
        return std::nullopt;
    SidBuffer sid = MakeSid(*authority, {});
    for (size_t i = 2; i < parts.size(); ++i) {
        std::optional<uint64_t> sub = ParseNumber(parts[i], 0xFFFFFFFFu);
        if (!sub)
            return std::nullopt;
        for (int b = 0; b < 4; ++b) sid.push_back(BYTE(*sub >> (8 * b)));
    }
    // MakeSid wrote a count of 0 for the empty list, so the real count is set once all parts are
    // appended.
    sid[1] = BYTE(parts.size() - 2);
    return sid;
}

std::optional<std::u16string> SidText(const BYTE* sid, size_t sizeBytes) {
    // The order matters: the size is checked before the header is read, and the count before
    // SidLength relies on it.
    if (!sid || sizeBytes < kSidHeaderBytes || sid[0] != 1 || sid[1] > SID_MAX_SUB_AUTHORITIES ||
        sizeBytes < SidLength(sid))
        return std::nullopt;
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    std::string text = "S-1-";
    // Authorities beyond 32 bits are written as 12 hex digits, so 4294967296 becomes
    // 0x000100000000. ParseNumber accepts that form, so SidBytes can read it back.
    if (authority > 0xFFFFFFFFu) {
        char hex[20];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (size_t i = 0; i < sid[1]; ++i) {
        uint32_t sub = 0;
        for (int b = 0; b < 4; ++b)
            sub |= uint32_t(sid[kSidHeaderBytes + 4 * i + size_t(b)]) << (8 * b);
        text += '-';
        text += std::to_string(sub);
    }
    return Utf8ToUtf16(text);
}

std::u16string CurrentUserSid() {
    return SidStringForUid(geteuid());
}

// Looks the user up in the account database, so it works for any uid. A token uses the process's
// own groups instead, and the two can differ when membership changed after the process started.
bool IsAdministratorUid(uint32_t uid) {
    if (uid == 0)
        return true;
    std::optional<gid_t> admins = AdminGroupId();
    if (!admins)
        return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the list is too small, getgrouplist returns -1 and stores the number needed in count,
    // so one retry with that size follows.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(size_t(count));
    return std::find(groups.begin(), groups.end(), *admins) != groups.end();
}

}  // namespace vxplat

using namespace vxplat;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
    // Compared with the value of GetCurrentProcess() alone; any other handle is refused before
    // token is looked at.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = InsertHandle(CurrentIdentity(), desiredAccess);
    return TRUE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE* token) {
    if (token)
        *token = nullptr;
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

// Each class builds its record in full before the buffer size is tested, so size queries and real
// reads run the same code and agree on the length.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information,
                         DWORD length, DWORD* returnLength) {
    std::shared_ptr<CTokenObject> identity = ReferenceHandleAs<CTokenObject>(token, TOKEN_QUERY);
    if (!identity)
        return FALSE;
    auto* base = static_cast<BYTE*>(information);
    switch (infoClass) {
        case TokenUser: {
            const SidRecordLayout layout{{UserSid(identity->uid)}, {0}};
            return WriteInformation(
                LayOut(sizeof(TOKEN_USER), offsetof(TOKEN_USER, User), layout, base), information,
                length, returnLength);
        }
        case TokenGroups: {
            SidRecordLayout layout;
            layout.sids.push_back(MakeSid(1, {0}));
            layout.attributes.push_back(kEnabledGroup);
            for (gid_t gid : identity->groups) {
                layout.sids.push_back(MakeSid(22, {2, gid}));
                layout.attributes.push_back(kEnabledGroup);
            }
            // Everyone and Users are added for every identity, without looking them up in the
            // system's groups.
            layout.sids.push_back(
                MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
            layout.attributes.push_back(kEnabledGroup);
            if (identity->administrator) {
                layout.sids.push_back(
                    MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
                layout.attributes.push_back(identity->uid == 0 ? kEnabledGroup
                                                               : SE_GROUP_USE_FOR_DENY_ONLY);
            }
            // The entries start after the count and its padding. With 8-byte pointers and a
            // non-administrator in one group, that is 8 + 3 * 16 = 56 bytes of header, then SIDs
            // of 12, 16 and 16 bytes, 100 in all.
            const size_t entries = offsetof(TOKEN_GROUPS, Groups);
            std::vector<BYTE> bytes = LayOut(
                entries + layout.sids.size() * sizeof(SID_AND_ATTRIBUTES), entries, layout, base);
            const DWORD count = DWORD(layout.sids.size());
            std::memcpy(bytes.data(), &count, sizeof count);
            return WriteInformation(bytes, information, length, returnLength);
        }
        case TokenIntegrityLevel: {
            const DWORD level =
                identity->uid == 0 ? kSecurityMandatorySystemRid : SECURITY_MANDATORY_MEDIUM_RID;
            const SidRecordLayout layout{{MakeSid(16, {level})},
                                         {SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED}};
            return WriteInformation(LayOut(sizeof(TOKEN_MANDATORY_LABEL),
                                           offsetof(TOKEN_MANDATORY_LABEL, Label), layout, base),
                                    information, length, returnLength);
        }
        case TokenElevation:
        case TokenSessionId: {
            // Both classes are a single DWORD with no SIDs, so they bypass LayOut.
            const DWORD value =
                infoClass == TokenElevation ? DWORD(identity->uid == 0) : identity->sessionId;
            std::vector<BYTE> bytes(sizeof value);
            std::memcpy(bytes.data(), &value, sizeof value);
            return WriteInformation(bytes, information, length, returnLength);
        }
    }
    // Reached by classes that have no case above.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    if (!text || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // IsValidSid and GetLengthSid have already established what SidText checks, so form is used
    // without a test.
    std::optional<std::u16string> form = SidText(static_cast<const BYTE*>(sid), GetLengthSid(sid));
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (form->size() + 1) * sizeof(WCHAR)));
    if (!out)
        return FALSE;
    std::copy(form->begin(), form->end(), out);
    out[form->size()] = u'\0';
    *text = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    std::optional<std::vector<BYTE>> bytes = text && sid ? SidBytes(text) : std::nullopt;
    if (!bytes) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void* out = LocalAlloc(LMEM_FIXED, bytes->size());
    if (!out)
        return FALSE;
    std::memcpy(out, bytes->data(), bytes->size());
    *sid = out;
    return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    // At most 8, since that is how many sub-authority arguments there are, although a SID may hold
    // 15.
    if (!authority || !sid || subAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD subs[] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    const size_t size = kSidHeaderBytes + 4 * size_t(subAuthorityCount);
    auto* out = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    if (!out)
        return FALSE;
    out[0] = 1;
    out[1] = subAuthorityCount;
    // The authority bytes are already most significant first, the order a SID stores, so they are
    // copied as they are.
    std::memcpy(out + 2, authority->Value, 6);
    for (BYTE i = 0; i < subAuthorityCount; ++i)
        std::memcpy(out + kSidHeaderBytes + 4 * i, &subs[i], 4);
    *sid = out;
    return TRUE;
}

// Frees with LocalFree, matching the LocalAlloc in AllocateAndInitializeSid.
void* FreeSid(PSID sid) {
    LocalFree(sid);
    return nullptr;
}

// A PSID carries no length, so only the first two bytes are examined; the caller must supply
// memory that holds the whole SID.
BOOL IsValidSid(PSID sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    return bytes && bytes[0] == 1 && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
    return IsValidSid(sid) ? DWORD(SidLength(static_cast<const BYTE*>(sid))) : 0;
}

BOOL EqualSid(PSID first, PSID second) {
    if (!IsValidSid(first) || !IsValidSid(second)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Clears the last error so that a FALSE for two different SIDs can be told from a FALSE for an
    // invalid one.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetLengthSid(first);
    return size == GetLengthSid(second) && std::memcmp(first, second, size) == 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    if (!IsValidSid(source) || !destination) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const DWORD size = GetLengthSid(source);
    if (destinationLength < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(destination, source, size);
    return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    const uid_t uid = geteuid();
    // A uid without an account entry is named by its decimal number, so uid 1234 gives "1234".
    std::string name = getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found
                           ? std::string(found->pw_name)
                           : std::to_string(uid);
    std::optional<std::u16string> wide = Utf8ToUtf16(name);
    if (!wide || wide->size() > UNLEN) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    // Counts the terminator: "root" needs 5. The same number is stored on success and when the
    // buffer is too small.
    const DWORD needed = DWORD(wide->size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(wide->begin(), wide->end(), buffer);
    buffer[wide->size()] = u'\0';
    *size = needed;
    return TRUE;
}
