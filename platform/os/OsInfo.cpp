/*
 * Answers Windows version, system, computer-name and bitness queries on a POSIX host. The version
 * calls work from one shared record, which OsRecord fills from environment variables on first use
 * and hands out as a copy under a mutex, so SetOsRecord and ResetOsRecord can change it while
 * other threads ask. The bitness is a separate atomic value with its own variable; it steers the
 * system information and the WOW64 answer. Calls that fail leave their reason in the last error.
 */
#include "platform/os/OsInfo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Session.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"

namespace vxplat {
namespace {

// Dotted unsigned numbers ("6.1.7601"); none when the text is not that.
std::optional<std::vector<DWORD>> ParseDotted(const char* text, size_t minParts, size_t maxParts) {
    std::vector<DWORD> parts;
    const char* at = text;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        // strtoull would skip leading blanks and take a sign, so each part must start with a
        // digit; this also refuses an empty part, as in "6..1" or "6.1.".
        if (*at < '0' || *at > '9')
            return std::nullopt;
        const unsigned long long value = std::strtoull(at, &end, 10);
        // errno reports a value too large for strtoull, the second test one too large for a DWORD,
        // such as 4294967296. errno is cleared before each call because strtoull does not reset it
        // on success.
        if (errno || value > 0xFFFFFFFFull)
            return std::nullopt;
        parts.push_back(DWORD(value));
        if (*end == 0)
            break;
        if (*end != '.')
            return std::nullopt;
        at = end + 1;
    }
    if (parts.size() < minParts || parts.size() > maxParts)
        return std::nullopt;
    return parts;
}

// Base 0 lets the prefix choose the base: "0x110" gives 272 and "110" gives 110. Empty text,
// trailing characters or a value above maximum give none.
std::optional<DWORD> ParseNumber(const char* text, DWORD maximum) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno || *end || end == text || value > maximum)
        return std::nullopt;
    return DWORD(value);
}

void RefuseSetting(const char* name, const char* text) {
    std::fprintf(stderr, "vxplatform: %s=\"%s\" is not understood; the default is kept\n", name,
                 text);
}

// Each variable is judged on its own: a refused one is reported on stderr and leaves its fields at
// the COsRecord defaults, while the others still apply.
COsRecord RecordFromEnvironment() {
    COsRecord record;
    if (const char* text = std::getenv("VX_OS_VERSION")) {
        if (auto parts = ParseDotted(text, 2, 3)) {
            record.majorVersion = (*parts)[0];
            record.minorVersion = (*parts)[1];
            // With only two parts the build becomes 0 and not the default 19045: "6.1" gives
            // 6.1.0.
            record.buildNumber = parts->size() > 2 ? (*parts)[2] : 0;
        } else {
            RefuseSetting("VX_OS_VERSION", text);
        }
    }
    if (const char* text = std::getenv("VX_OS_SERVICE_PACK")) {
        auto parts = ParseDotted(text, 1, 2);
        // ParseDotted allows 32-bit parts, but the service pack fields are WORDs; larger figures
        // are refused here because the casts below would cut them.
        if (parts && (*parts)[0] <= 0xFFFF && (parts->size() < 2 || (*parts)[1] <= 0xFFFF)) {
            record.servicePackMajor = WORD((*parts)[0]);
            record.servicePackMinor = parts->size() > 1 ? WORD((*parts)[1]) : 0;
            if (record.servicePackMajor)
                record.servicePackText =
                    u"Service Pack " + Utf8ToUtf16(std::to_string(record.servicePackMajor)).value();
        } else {
            RefuseSetting("VX_OS_SERVICE_PACK", text);
        }
    }
    if (const char* text = std::getenv("VX_OS_PRODUCT_TYPE")) {
        const std::string kind = ToLower(std::string_view(text));
        if (kind == "workstation" || kind == "1") {
            record.productType = VER_NT_WORKSTATION;
        } else if (kind == "dc" || kind == "2") {
            record.productType = VER_NT_DOMAIN_CONTROLLER;
        } else if (kind == "server" || kind == "3") {
            record.productType = VER_NT_SERVER;
        } else {
            RefuseSetting("VX_OS_PRODUCT_TYPE", text);
        }
    }
    if (const char* text = std::getenv("VX_OS_SUITE")) {
        if (auto mask = ParseNumber(text, 0xFFFF))
            record.suiteMask = WORD(*mask);
        else
            RefuseSetting("VX_OS_SUITE", text);
    }
    if (const char* text = std::getenv("VX_OS_EDITION")) {
        if (auto kind = ParseNumber(text, 0xFFFFFFFFu))
            record.productKind = *kind;
        else
            RefuseSetting("VX_OS_EDITION", text);
    }
    return record;
}

struct RecordState {
    std::mutex mutex;
    std::optional<COsRecord> record;
};

RecordState& Records() {
    // Allocated once and never deleted, so the mutex and record can still be used while static
    // objects are being destroyed.
    static RecordState* state = new RecordState;
    return *state;
}

int BitnessFromEnvironment() {
    const char* text = std::getenv("VX_PROCESS_BITS");
    if (!text)
        return 32;
    if (std::strcmp(text, "64") == 0)
        return 64;
    if (std::strcmp(text, "32") != 0)
        RefuseSetting("VX_PROCESS_BITS", text);
    return 32;
}

std::atomic<int>& Bitness() {
    // The environment is read once, when the first caller gets here. SetProcessBitness passes
    // through here too, so its value is stored after the variable's and wins.
    static std::atomic<int> bits{BitnessFromEnvironment()};
    return bits;
}

bool Compare(DWORD actual, DWORD wanted, BYTE condition) {
    switch (condition) {
        case VER_EQUAL:
            return actual == wanted;
        case VER_GREATER:
            return actual > wanted;
        case VER_GREATER_EQUAL:
            return actual >= wanted;
        case VER_LESS:
            return actual < wanted;
        case VER_LESS_EQUAL:
            return actual <= wanted;
        // VER_AND and VER_OR end here, so with them an ordered figure never matches, not even an
        // equal one.
        default:
            return false;
    }
}

bool AcceptsEqual(BYTE condition) {
    return condition == VER_EQUAL || condition == VER_GREATER_EQUAL || condition == VER_LESS_EQUAL;
}

// Each type owns three bits of the mask, placed by its bit number: VER_BUILDNUMBER, 0x0004, has
// index 2 and so bits 6 to 8. typeBit must not be 0, for which __builtin_ctz is undefined.
BYTE ConditionOf(ULONGLONG conditionMask, DWORD typeBit) {
    const int index = __builtin_ctz(typeBit);
    return BYTE((conditionMask >> (index * 3)) & 7);
}

void FillSystemInfo(SYSTEM_INFO* info, bool native) {
    if (!info)
        return;
    // Only a 32-bit process asking the non-native call gets the x86 view, which changes
    // architecture, address limit, processor type and processor cap together.
    const bool asX86 = !native && ProcessBitness() == 32;
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    std::memset(info, 0, sizeof *info);
    info->wProcessorArchitecture =
        asX86 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64;
    info->dwPageSize = DWORD(sysconf(_SC_PAGESIZE));
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(uintptr_t(0x10000));
    info->lpMaximumApplicationAddress =
        reinterpret_cast<void*>(asX86 ? uintptr_t(0x7FFEFFFF) : uintptr_t(0x7FFFFFFEFFFFull));
    const int bits = asX86 ? 32 : 64;
    info->dwNumberOfProcessors = DWORD(std::min<long>(processors, bits));
    // Eight processors give (1 << 8) - 1 = 0xFF. A count of 64 needs its own case because shifting
    // a 64-bit value by 64 is undefined.
    info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64
                                      ? ~DWORD_PTR(0)
                                      : (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
    info->dwProcessorType = asX86 ? PROCESSOR_INTEL_PENTIUM : PROCESSOR_AMD_X8664;
    info->dwAllocationGranularity = 0x10000;
    info->wProcessorLevel = 6;
}

BOOL FillVersion(OSVERSIONINFOW* info) {
    // The size field is the only sign of which record the caller passed, so the caller must set it
    // first; nothing is written until it has been checked.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const COsRecord record = OsRecord();
    info->dwMajorVersion = record.majorVersion;
    info->dwMinorVersion = record.minorVersion;
    info->dwBuildNumber = record.buildNumber;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Clearing all 128 characters and copying at most 127 leaves the text terminated even when it
    // is cut.
    std::fill(std::begin(info->szCSDVersion), std::end(info->szCSDVersion), u'\0');
    std::copy_n(record.servicePackText.begin(),
                std::min<size_t>(record.servicePackText.size(), 127), info->szCSDVersion);
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        // The cast relies on the size checked above; for a plain record these writes would land
        // past its end.
        auto* ex = static_cast<OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = record.servicePackMajor;
        ex->wServicePackMinor = record.servicePackMinor;
        ex->wSuiteMask = record.suiteMask;
        ex->wProductType = record.productType;
        ex->wReserved = 0;
    }
    return TRUE;
}

}  // namespace

// The copy stays consistent while another thread replaces the shared record. Code that compares
// several figures should take one copy, as VerifyVersionInfoW does, and not call again for each.
COsRecord OsRecord() {
    RecordState& state = Records();
    std::lock_guard lock(state.mutex);
    if (!state.record)
        state.record = RecordFromEnvironment();
    return *state.record;
}

// A record set before the first OsRecord call keeps the environment from being read until
// ResetOsRecord empties it.
void SetOsRecord(const COsRecord& record) {
    RecordState& state = Records();
    std::lock_guard lock(state.mutex);
    state.record = record;
}

void ResetOsRecord() {
    RecordState& state = Records();
    std::lock_guard lock(state.mutex);
    state.record.reset();
}

int ProcessBitness() {
    return Bitness().load();
}

bool SetProcessBitness(int bits) {
    if (bits != 32 && bits != 64)
        return false;
    Bitness().store(bits);
    return true;
}

}  // namespace vxplat

using namespace vxplat;

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    return FillVersion(info);
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (int index = 0; index < 8; ++index) {
        if (!(typeMask & (1u << index)))
            continue;
        // The old bits are cleared first, because ORing VER_GREATER (2) over VER_EQUAL (1) would
        // give 3, VER_GREATER_EQUAL. Setting VER_GREATER_EQUAL for VER_MAJORVERSION, index 1, in
        // an empty mask yields 3 << 3 = 0x18.
        conditionMask &= ~(ULONGLONG(7) << (index * 3));
        conditionMask |= ULONGLONG(condition & 7) << (index * 3);
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask) {
    if (!info || typeMask == 0 || (typeMask & ~0xFFu)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Every requested type must have a condition before any comparison starts; the code below
    // relies on this when it takes a lastCondition of 0 to mean that no version figure was asked
    // for.
    for (int index = 0; index < 8; ++index) {
        if ((typeMask & (1u << index)) && ConditionOf(conditionMask, 1u << index) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    const COsRecord record = OsRecord();
    bool matches = true;

    // The version figures, most significant first.
    const struct {
        DWORD type;
        DWORD actual;
        DWORD wanted;
    } figures[] = {
        {VER_MAJORVERSION, record.majorVersion, info->dwMajorVersion},
        {VER_MINORVERSION, record.minorVersion, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, record.servicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, record.servicePackMinor, info->wServicePackMinor},
    };
    std::optional<bool> versionResult;
    BYTE lastCondition = 0;
    for (const auto& figure : figures) {
        if (!(typeMask & figure.type))
            continue;
        lastCondition = ConditionOf(conditionMask, figure.type);
        // Equal figures pass the decision to the next one. Record 6.1 against a wanted 6.0 with
        // service pack 2, all VER_GREATER_EQUAL: major is equal, minor 1 >= 0 decides true, and
        // the service pack is not looked at.
        if (figure.actual != figure.wanted) {
            versionResult = Compare(figure.actual, figure.wanted, lastCondition);
            break;
        }
    }
    // When all tested figures are equal, versionResult is empty and the condition of the last one
    // decides: VER_GREATER fails, VER_GREATER_EQUAL passes.
    if (lastCondition)
        matches = versionResult.value_or(AcceptsEqual(lastCondition));

    // The build stands outside the chain above and must meet its own condition even when the major
    // version has decided: record 10.0.19045 fails a VER_GREATER_EQUAL test for 6.1.20000.
    if (typeMask & VER_BUILDNUMBER)
        matches = matches && Compare(record.buildNumber, info->dwBuildNumber,
                                     ConditionOf(conditionMask, VER_BUILDNUMBER));
    if (typeMask & VER_PLATFORMID)
        matches = matches && Compare(VER_PLATFORM_WIN32_NT, info->dwPlatformId,
                                     ConditionOf(conditionMask, VER_PLATFORMID));
    if (typeMask & VER_PRODUCT_TYPE)
        matches = matches && Compare(record.productType, info->wProductType,
                                     ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    if (typeMask & VER_SUITENAME) {
        const WORD wanted = info->wSuiteMask;
        const WORD present = record.suiteMask & wanted;
        // VER_OR asks for at least one wanted suite, any other condition for all of them. With
        // 0x0110 wanted and 0x0100 in the record, VER_OR matches and VER_AND does not; wanting no
        // suite matches either way.
        const bool any = ConditionOf(conditionMask, VER_SUITENAME) == VER_OR;
        matches = matches && (any ? (present != 0 || wanted == 0) : present == wanted);
    }
    if (!matches) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
    if (!productType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *productType = OsRecord().productKind;
    return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
    FillSystemInfo(info, false);
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    FillSystemInfo(info, true);
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
    // The handle is compared by value with what GetCurrentProcess returns, and this test comes
    // before the check of the output pointer.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = ProcessBitness() == 32 ? TRUE : FALSE;
    return TRUE;
}

BOOL Wow64DisableWow64FsRedirection(void** oldValue) {
    if (!oldValue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *oldValue = nullptr;
    return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(void*) {
    return TRUE;
}

BOOLEAN Wow64EnableWow64FsRedirection(BOOLEAN) {
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[256] = {};
    // One byte is held back, so the zero-filled array ends in a terminator even if a long name is
    // cut.
    if (gethostname(host, sizeof host - 1) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    std::string name(host);
    name = name.substr(0, name.find('.'));
    std::optional<std::u16string> wide = Utf8ToUtf16(name);
    if (!wide) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    std::u16string text = ToUpper(*wide).substr(0, MAX_COMPUTERNAME_LENGTH);
    // On this failure size tells the room needed with the terminator, on success the length
    // without it: "BUILDHOST" needs 10 and reports 9. A null buffer therefore serves to ask for
    // the size.
    if (!buffer || *size < text.size() + 1) {
        *size = DWORD(text.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    *size = DWORD(text.size());
    return TRUE;
}

INT GetSystemMetrics(INT index) {
    if (index == SM_REMOTESESSION)
        return IsRemoteSession() ? 1 : 0;
    return 0;
}
