/*
 * Finds the HTML engine's module file in the install folder and creates the engine object from it.
 * CreateHtmlEngine ties the steps together: it asks GetHtmlEnginePath for a file, hands it to
 * CreateHtmlEngineFromPath and turns to the plain file once if the engine asks for that. The path
 * functions share one size convention, kept by CopyOut.
 */
#include "include/VorHTMLLoader.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "include/CatchConvention.h"
#include "include/ObjectManager.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorHTMLLoader");
constexpr HRESULT kNoEngineFile = HRESULT(0x80010300u);
constexpr HRESULT kOutOfMemory = HRESULT(0x80010201u);

// Sizes count characters with the terminator: a path of 10 characters needs 11. With room for only
// 10 it copies nothing, sets size to 11 and returns false, so the caller can retry with a larger
// buffer.
bool CopyOut(const std::u16string& path, WCHAR* buffer, DWORD* size) {
    if (!buffer || !size) {
        return false;
    }
    const DWORD needed = DWORD(path.size() + 1);
    if (*size < needed) {
        *size = needed;
        return false;
    }
    std::memcpy(buffer, path.c_str(), needed * sizeof(WCHAR));
    *size = needed;
    return true;
}

bool InstallFolderFile(const WCHAR* fileName, std::u16string& path) {
    CStringW folder;
    if (!vxLib::ExpandPath(u"%INSTALLDIR%", folder) || folder.GetLength() == 0 ||
        folder.GetLength() >= 260) {
        TraceError(kTrace, u"the install folder is unknown");
        return false;
    }
    path.assign(folder.GetString(), size_t(folder.GetLength()));
    if (path.back() != u'\\') {
        path += u'\\';
    }
    path += fileName;
    return true;
}

// Any entry that stat finds counts, a folder included.
bool FileExists(const std::u16string& windowsPath) {
    const HostPathResult host = WindowsPathToHost(windowsPath);
    struct stat info {};
    return host.Ok() && stat(host.hostPath.c_str(), &info) == 0;
}

}  // namespace

// Only the Direct2D file is checked for existence. A missing plain file is still returned as a
// path and shows up when the engine is created.
bool GetHtmlEnginePath(WCHAR* buffer, DWORD* size) {
    return CallRecordingFailures(kTrace, u"VorHTMLLoader", __LINE__, false, [&] {
        std::u16string path;
        if (IsDirect2DUsable() && InstallFolderFile(kHtmlEngineFileDirect2D, path) &&
            FileExists(path)) {
            return CopyOut(path, buffer, size);
        }
        return InstallFolderFile(kHtmlEngineFilePlain, path) && CopyOut(path, buffer, size);
    });
}

bool GetPlainHtmlEnginePath(WCHAR* buffer, DWORD* size) {
    return CallRecordingFailures(kTrace, u"VorHTMLLoader", __LINE__, false, [&] {
        std::u16string path;
        return InstallFolderFile(kHtmlEngineFilePlain, path) && CopyOut(path, buffer, size);
    });
}

HRESULT CreateHtmlEngineFromPath(const WCHAR* enginePath, DWORD flags, IVorObjectManager* module,
                                 IVorHtmlEngine** out) {
    if (!enginePath || !module || !out) {
        return VOR_E_INVALIDARG;
    }
    // Whatever out holds is released first, so it must be null or a valid interface on entry.
    return CreateFactoryObject(enginePath, CLSID_VorHtmlEngine, IID_IVorHtmlEngine, flags | 3,
                               module, reinterpret_cast<void**>(out));
}

HRESULT CreateHtmlEngine(IVorObjectManager* module, IVorHtmlEngine** out) {
    return CallRecordingFailures(kTrace, u"VorHTMLLoader", __LINE__, kOutOfMemory, [&] {
        WCHAR path[260];
        DWORD size = 260;
        if (!GetHtmlEnginePath(path, &size)) {
            return kNoEngineFile;
        }
        HRESULT hr = CreateHtmlEngineFromPath(path, 0, module, out);
        if (hr == VOR_E_HTMLENGINE_RETRYPLAIN) {
            // The first call replaced size with the length of its path, so the full capacity is
            // restored. If no plain path is found, the retry code itself is returned.
            size = 260;
            if (GetPlainHtmlEnginePath(path, &size)) {
                hr = CreateHtmlEngineFromPath(path, 0, module, out);
            }
        }
        return hr;
    });
}
