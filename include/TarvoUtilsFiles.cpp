#include "include/TarvoUtilsFiles.h"

namespace NS_TARVO_UTILS {

bool GetFileIdentity(const WCHAR*, ULONGLONG&, ULONGLONG&, DWORD&) {
    return false;
}
bool GetFileSize64(const WCHAR*, ULONGLONG&) {
    return false;
}
bool IsDifferentFileVersion(ULONGLONG idA, DWORD timeALow, DWORD timeAHigh, ULONGLONG idB,
                            DWORD timeBLow, DWORD timeBHigh) {
    const ULONGLONG timeA = (ULONGLONG(timeAHigh) << 32) | timeALow;
    const ULONGLONG timeB = (ULONGLONG(timeBHigh) << 32) | timeBLow;
    return idA != idB && timeA != timeB;
}
DWORD TickBucket5s() {
    return 0;
}
bool PathExists(const WCHAR*) {
    return false;
}
bool DeletePathSilently(const WCHAR*) {
    return false;
}
bool CopyPathSilently(const WCHAR*, const WCHAR*) {
    return false;
}
bool DeleteFolderTree(const WCHAR*, std::vector<std::u16string>&) {
    return false;
}
void ListFolder(const WCHAR*, bool, std::vector<std::u16string>&, std::vector<std::u16string>&) {}
HRESULT GetUserProfileFolder(std::u16string&) {
    return E_NOTIMPL;
}
bool JoinPath(const WCHAR*, const WCHAR*, std::u16string&) {
    return false;
}
bool MakeLocalPath(std::u16string& out, const WCHAR*, const WCHAR*, bool) {
    out.clear();
    return false;
}
std::u16string Utf8ToWide(std::string_view) {
    return {};
}
std::string WideToUtf8(std::u16string_view) {
    return {};
}
bool GetEnvironmentString(std::u16string& out, const WCHAR*) {
    out.clear();
    return false;
}
HRESULT LaunchMediumIntegrityProcess(const WCHAR*, const WCHAR*) {
    return E_NOTIMPL;
}
bool CommandExecutableExists(const WCHAR*) {
    return false;
}
bool GoToURL(const WCHAR*) {
    return false;
}
void SetUrlOpener(UrlOpener) {}
HRESULT SavePersistableToStream(IVorBase*, IVorStream*) {
    return E_NOTIMPL;
}
HRESULT SavePersistableToMemoryStream(IVorBase*, IVorStream**) {
    return E_NOTIMPL;
}
HRESULT LoadPersistableFromStream(IVorStream*, IVorBase*) {
    return E_NOTIMPL;
}

}  // namespace NS_TARVO_UTILS
