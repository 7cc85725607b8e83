// The diagnostic bundle of a problem report: copies of the cache database and
// the log folder, the user's description, the product version, the product's
// events and a listing of every synced folder are staged in %APPDATA%RTBData\,
// packed into "<user>.<local time>.Windows.7z" by the runtime's archiver, and
// put to the diagnostic endpoint (WMB\kx\Urls RTBURL). Runs are serialised:
// two at a time would share the staging folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/CString.h"
#include "platform/types/HResult.h"
#include "vxlib/Include/VorIpc.h"

#pragma GCC visibility push(hidden)

class CLogsUpload {
public:
    // 1 when the upload succeeded, else 0. sid is the requesting user's, as
    // the caller's credentials give it, never a value taken from the request.
    uint8_t Run(const WCHAR* description, const WCHAR* sid);
    // Run for the user at the other end of the service's channel: the SID is
    // the peer's, from its credentials; 0 without a peer.
    uint8_t RunForPeer(IVorIpcPeer* peer, const WCHAR* description);

    // In process, never through a shell: a file into the folder, or a
    // folder's content (hidden files and sub folders included, links left
    // out) into it; namesakes are overwritten.
    static HRESULT CopyItem(const CStringW& source, const CStringW& destination, bool isFolder);
    void ExportEvents(const CStringW& path);
    // The settings manager's export of the whole settings tree.
    void ExportSettings(const CStringW& path);
    HRESULT WriteListingFile(const CStringW& path, const WCHAR* sid);
    HRESULT CreateArchive(const CStringW& stagingFolder, CStringW& archivePath, const WCHAR* sid);
    HRESULT PackFolder(const CStringW& sourcePattern, const CStringW& archivePath);
    HRESULT UploadArchive(const CStringW& archivePath);

    // The user part of the archive name: no path separators, control
    // characters or leading dots; "@" and the placeholder domain when the
    // name has no "@".
    static std::u16string ArchiveUserPart(const std::u16string& userName);

private:
    static HRESULT WriteListingBlock(const std::u16string& syncFolder, std::u16string& text);
};

#pragma GCC visibility pop
