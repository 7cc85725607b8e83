// The lifecycle store: LC.INI in the machine's common application data, with
// the machine id (MID) and its history, the stamp of the fact provider and the
// system and product stamps the lifecycle service returned. Every process
// serialises on one machine-wide lock; two machine-wide markers tell that a
// system or product registration is in progress.
//
// Only the service writes the store: its folders are 0755 and LC.INI 0644,
// owned by the service; the folder and the file are opened without following
// links and LC.INI is replaced through a sibling file, so that a link or file
// planted by a user is refused rather than read or written through.
#pragma once

#include <string>

#include "platform/text/CString.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

class CIniFile;

inline constexpr HRESULT LIFECYCLE_E_NO_COMMON_APPDATA = HRESULT(0x80047621u);
inline constexpr HRESULT LIFECYCLE_E_STORE_IS_FOLDER = HRESULT(0x80047BF9u);
// The marker exists: another process sends the same registration now.
inline constexpr HRESULT LIFECYCLE_E_IN_PROGRESS = HRESULT(0x800700B7u);
inline constexpr HRESULT LIFECYCLE_E_REGISTRY_ACCESS = HRESULT(0x80047907u);

// A machine-wide named lock: an exclusive lock on a file of the lock folder,
// released when the holder closes it or dies (an abandoned lock is taken over).
class CMachineLock {
public:
    CMachineLock() = default;
    ~CMachineLock() { Close(); }
    CMachineLock(const CMachineLock&) = delete;
    CMachineLock& operator=(const CMachineLock&) = delete;

    // Waits without limit. The Win32 failure as an HRESULT.
    HRESULT Acquire(const std::string& lockFolder, const char* name);
    // LIFECYCLE_E_IN_PROGRESS when another holder has it, in this process too.
    HRESULT TryAcquire(const std::string& lockFolder, const char* name);
    void Close();
    bool Held() const { return m_fd >= 0; }

private:
    HRESULT Open(const std::string& lockFolder, const char* name, bool wait);
    int m_fd = -1;
};

class CBVCGlobal {
public:
    // rootFolder: Windows form; empty for the common application data folder.
    CBVCGlobal(const WCHAR* rootFolder, const WCHAR* stampName, const WCHAR* productId);
    ~CBVCGlobal();
    CBVCGlobal(const CBVCGlobal&) = delete;
    CBVCGlobal& operator=(const CBVCGlobal&) = delete;

    HRESULT AcquireFileMutex();
    void ReleaseFileMutex();
    HRESULT CreateSystemEvent();
    HRESULT CreateProductEvent();
    void CloseSystemEvent();
    void CloseProductEvent();

    // Creates the store's folders with the service's modes.
    HRESULT GetIniPath(CStringW& path);
    // Both with the file mutex held. A missing LC.INI is an empty store.
    HRESULT ReadStamp();
    HRESULT WriteStamp();

    const CStringW& MidValue() const { return m_midValue; }
    const CStringW& MidXRef() const { return m_midXRef; }
    const CStringW& StampValue() const { return m_stampValue; }
    const CStringW& StampXRef() const { return m_stampXRef; }
    const CStringW& SystemValue() const { return m_systemValue; }
    const CStringW& SystemXRef() const { return m_systemXRef; }
    const CStringW& ProductValue() const { return m_productValue; }
    const CStringW& ProductXRef() const { return m_productXRef; }
    const CStringW& ProductId() const { return m_productId; }

    HRESULT SetMid(const WCHAR* value, const WCHAR* xref);
    HRESULT SetStamp(const WCHAR* value, const WCHAR* xref);
    HRESULT SetSystemStamp(const WCHAR* value, const WCHAR* xref);
    HRESULT SetProductStamp(const WCHAR* value, const WCHAR* xref);

    // The host folder that holds the machine-wide locks.
    std::string LockFolder();

private:
    HRESULT SetPair(CStringW& value, CStringW& xref, bool& changed, const WCHAR* newValue,
                    const WCHAR* newXRef);
    HRESULT RootFolder(CStringW& root);
    // <root>\Tolvak, and the store folder below it, on the host, opened
    // without following links.
    HRESULT OpenMakerFolder(int& makerFd, std::string& hostPath);
    HRESULT OpenStoreFolder(int& folderFd);
    // A missing LC.INI leaves the document empty.
    HRESULT LoadDocument(int folderFd, CIniFile& document);

    CStringW m_rootFolder;
    CStringW m_stampName;
    CStringW m_productId;
    CMachineLock m_fileMutex;
    CMachineLock m_systemEvent;
    CMachineLock m_productEvent;
    CStringW m_midValue, m_midXRef;
    bool m_midChanged = false;
    CStringW m_stampValue, m_stampXRef;
    bool m_stampChanged = false;
    CStringW m_systemValue, m_systemXRef;
    bool m_systemChanged = false;
    CStringW m_productValue, m_productXRef;
    bool m_productChanged = false;
};

// Supplies the value the stamp records and decides whether a new value still
// belongs to the same machine.
struct IBVCFactProvider {
    virtual const WCHAR* GetName() = 0;
    virtual HRESULT GetValue(CStringW& value) = 0;
    // 0, with merged set when current adds items to stored; 1 when both have
    // counted addresses and share none; or a failure.
    virtual HRESULT MergeValue(const CStringW& current, const CStringW& stored,
                               CStringW& merged) = 0;

protected:
    ~IBVCFactProvider() = default;
};

// The network adapters, unsorted, or "N/A".
class CAdaptersFactProvider final : public IBVCFactProvider {
public:
    const WCHAR* GetName() override { return u"Adapters"; }
    HRESULT GetValue(CStringW& value) override;
    HRESULT MergeValue(const CStringW& current, const CStringW& stored, CStringW& merged) override;
};

namespace lifecycle {

// At most the last 2048 characters of the old history ("~" when some were
// dropped), then the old id, the provider and the reason.
CStringW BuildMidHistory(const CStringW& oldValue, const CStringW& oldXRef,
                         const WCHAR* providerName, const WCHAR* reason);
// A new random machine id: upper-case, no braces.
HRESULT NewMachineId(CStringW& id);
}  // namespace lifecycle

#pragma GCC visibility pop
