/*
 * Splits a path into drive, directory, file name and extension, and recognises device prefixes and
 * UNC server and share names. Set leads to SetGuarded, which clears the earlier results, reads
 * prefix and UNC parts and leaves the rest to SplitParts. The long and short forms are not made
 * then: ComputeForm asks the system for them later and keeps them in a Form until the next
 * SetGuarded. An empty path stands for a module's own file name.
 */
#include "vxlib/Source/vxSplitPath.h"

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxStringConvert.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxSplitPath";

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxSplitPath");
    return source;
}

struct Parts {
    CStringW drive, directory, fileName, extension;
};

// The platform's splitting rule: a letter and colon at the start are the
// drive; the directory runs through the last slash or backslash; the
// extension starts at the last dot of the last element.
Parts SplitParts(const CStringW& path) {
    Parts parts;
    int position = 0;
    // Only the colon is tested, not the character before it.
    if (path.GetLength() >= 2 && path[1] == u':') {
        parts.drive = path.Left(2);
        position = 2;
    }
    int lastSeparator = -1;
    for (int i = position; i < path.GetLength(); ++i) {
        if (path[i] == u'\\' || path[i] == u'/') {
            lastSeparator = i;
        }
    }
    if (lastSeparator >= 0) {
        // The directory keeps its closing separator: "C:\dir\a.b.txt" gives "C:", "\dir\", "a.b"
        // and ".txt".
        parts.directory = path.Mid(position, lastSeparator + 1 - position);
        position = lastSeparator + 1;
    }
    const CStringW name = path.Mid(position);
    const int dot = name.ReverseFind(u'.');
    // A name such as ".profile" has its only dot in front, so it becomes an extension with an
    // empty file name.
    if (dot >= 0) {
        parts.fileName = name.Left(dot);
        parts.extension = name.Mid(dot);
    } else {
        parts.fileName = name;
    }
    return parts;
}

}  // namespace

// An empty folder is what ComputeForm takes as "not computed yet", so this also makes it ask the
// system again.
void CSplitPath::Form::Empty() {
    path.Empty();
    directory.Empty();
    folder.Empty();
    fileName.Empty();
    extension.Empty();
    fileNameWithExt.Empty();
}

CSplitPath::CSplitPath() = default;
CSplitPath::~CSplitPath() = default;

// Null and empty paths go to SetFromModule, which comes back here with the file name it found.
// Exceptions from the string work in SetGuarded end here as a trace and false.
bool CSplitPath::Set(const WCHAR* path) {
    if (path == nullptr || *path == 0) {
        return SetFromModule(nullptr);
    }
    CErrorInfo info;
    bool done = false;
    try {
        done = SetGuarded(path);
    }
    VX_CATCH_INTO(info, kSource)
    if (info.HasError()) {
        TraceError(Source(), u"CSplitPath::Set: %s %s", info.GetTypeName(), info.GetDescription());
        return false;
    }
    return done;
}

bool CSplitPath::SetGuarded(const WCHAR* path) {
    // All parts are cleared first, because the early returns below leave some unset and values of
    // the previous path would show through. Clearing m_long and m_short drops the forms computed
    // for that path.
    m_drive.Empty();
    m_directory.Empty();
    m_folder.Empty();
    m_fileName.Empty();
    m_extension.Empty();
    m_fileNameWithExt.Empty();
    m_long.Empty();
    m_short.Empty();
    m_prefix.Empty();
    m_uncRoot.Empty();
    m_server.Empty();
    m_share.Empty();
    m_path = path;

    const CStringW& p = m_path;
    const int length = p.GetLength();
    // A single leading backslash followed by something other than ? or another backslash is an
    // ordinary rooted path and goes straight to the split.
    if (length > 1 && p[0] == u'\\') {
        if (p[1] == u'?') {
            if (length < 4 || p.Left(4) != u"\\??\\") {
                TraceError(Source(), u"CSplitPath::Set: \"%s\" lacks the \\??\\ prefix", p);
                return false;
            }
            m_prefix = u"\\??\\";
        } else if (p[1] == u'\\') {
            if (length < 3) {
                TraceError(Source(), u"CSplitPath::Set: \"%s\" is too short", p);
                return false;
            }
            if (p[2] == u'.' || p[2] == u'?') {
                if (length < 4 || p[3] != u'\\') {
                    TraceError(Source(), u"CSplitPath::Set: \"%s\" lacks the prefix's backslash",
                               p);
                    return false;
                }
                if (p[2] == u'.') {
                    m_prefix = u"\\\\.\\";
                } else if (length > 7 && p.Left(7) == u"\\\\?\\UNC") {
                    m_prefix = u"\\\\?\\UNC";
                    // The prefix fills positions 0 to 6 and a backslash follows, so the server
                    // name starts at 8; in a plain UNC path it starts at 2.
                    if (!ReadUncParts(8)) {
                        return true;  // a server, or a server and share: nothing to split
                    }
                } else {
                    m_prefix = u"\\\\?\\";
                }
            } else if (!ReadUncParts(2)) {
                return true;
            }
        }
    }

    // The whole path is split, UNC root included: "\\srv\share\dir\f.txt" has no drive, and its
    // directory is "\\srv\share\dir\".
    const Parts parts = SplitParts(m_path);
    m_drive = parts.drive;
    m_directory = parts.directory;
    m_fileName = parts.fileName;
    m_extension = parts.extension;
    m_folder = m_drive + m_directory;
    m_fileNameWithExt = m_fileName + m_extension;
    return true;
}

// Server and share from a position; false when the path is only a server, or
// a server and share (the UNC root is then the whole path).
bool CSplitPath::ReadUncParts(int position) {
    const int serverEnd = m_path.Find(u'\\', position);
    if (serverEnd < 0) {
        m_server = m_path.Mid(position);
        m_uncRoot = m_path;
        return false;
    }
    m_server = m_path.Mid(position, serverEnd - position);
    const int shareEnd = m_path.Find(u'\\', serverEnd + 1);
    if (shareEnd < 0) {
        m_share = m_path.Mid(serverEnd + 1);
        m_uncRoot = m_path;
        return false;
    }
    // For "\\srv\share\dir\f.txt" and position 2, serverEnd is 5 and shareEnd 11, so the share is
    // the 5 characters from 6 and the root is "\\srv\share".
    m_share = m_path.Mid(serverEnd + 1, shareEnd - serverEnd - 1);
    m_uncRoot = m_path.Left(shareEnd);
    return true;
}

bool CSplitPath::SetFromModule(HMODULE module) {
    CStringW name;
    if (!GetModuleFileName(module, name)) {
        TraceError(Source(), "CSplitPath::SetFromModule: the module's file name is unknown");
        return false;
    }
    return Set(name);
}

const CSplitPath::Form& CSplitPath::ComputeForm(Form& form, bool longForm) {
    // A filled folder marks a form computed earlier. Forms without a folder, such as that of a
    // bare file name, are asked for again on each call.
    if (!form.folder.IsEmpty() || m_path.IsEmpty()) {
        return form;
    }
    CErrorInfo info;
    try {
        if (GetFileAttributesW(m_path) == INVALID_FILE_ATTRIBUTES) {
            return form;  // a path that does not exist has no other form
        }
        const auto query = longForm ? &GetLongPathNameW : &GetShortPathNameW;
        CStringW other;
        DWORD chars = MAX_PATH;
        for (;;) {
            const DWORD length = query(m_path, other.GetBufferSetLength(int(chars)), chars);
            if (length == 0) {
                TraceError(Source(), u"CSplitPath: no %s form of \"%s\" (error %u)",
                           longForm ? u"long" : u"short", m_path, GetLastError());
                return form;
            }
            // On success the length excludes the terminator and is below chars; otherwise it is
            // the size needed, terminator included. A result of 300 characters first returns 301,
            // and the second round with 301 fits. It loops because the answer can change between
            // calls.
            if (length < chars) {
                other.ReleaseBuffer(int(length));
                break;
            }
            chars = length;
        }
        const Parts parts = SplitParts(other);
        form.path = other;
        form.directory = parts.directory;
        form.folder = parts.drive + parts.directory;
        form.fileName = parts.fileName;
        form.extension = parts.extension;
        form.fileNameWithExt = parts.fileName + parts.extension;
    }
    VX_CATCH_INTO(info, kSource)
    if (info.HasError()) {
        TraceError(Source(), u"CSplitPath: %s %s", info.GetTypeName(), info.GetDescription());
        // An exception halfway could leave the folder set and other parts missing, which the next
        // call would take for a finished form.
        form.Empty();
    }
    return form;
}

}  // namespace vxLib
