// A path split into drive, directory, file name and extension, with the
// special prefixes of Windows paths ("\??\", "\\.\", "\\?\", "\\?\UNC"), the
// UNC root, server and share, and the long and short forms of an existing
// path (computed on first request).
#pragma once

#include "platform/modules/Modules.h"
#include "platform/text/CString.h"

namespace vxLib {

class CSplitPath {
public:
    CSplitPath();
    virtual ~CSplitPath();

    // A null or empty path splits the program's own file name.
    bool Set(const WCHAR* path);
    bool SetFromModule(HMODULE module);

    const CStringW& GetPath() const { return m_path; }
    const CStringW& GetDrive() const { return m_drive; }
    const CStringW& GetDirectory() const { return m_directory; }
    const CStringW& GetFolder() const { return m_folder; }
    const CStringW& GetFileName() const { return m_fileName; }
    const CStringW& GetExtension() const { return m_extension; }
    const CStringW& GetFileNameWithExt() const { return m_fileNameWithExt; }

    const CStringW& GetPrefix() const { return m_prefix; }
    const CStringW& GetUncRoot() const { return m_uncRoot; }
    const CStringW& GetServer() const { return m_server; }
    const CStringW& GetShare() const { return m_share; }

    const CStringW& GetLongPath() { return LongForm().path; }
    const CStringW& GetLongDirectory() { return LongForm().directory; }
    const CStringW& GetLongFolder() { return LongForm().folder; }
    const CStringW& GetLongFileName() { return LongForm().fileName; }
    const CStringW& GetLongExtension() { return LongForm().extension; }
    const CStringW& GetLongFileNameWithExt() { return LongForm().fileNameWithExt; }

    const CStringW& GetShortPath() { return ShortForm().path; }
    const CStringW& GetShortDirectory() { return ShortForm().directory; }
    const CStringW& GetShortFolder() { return ShortForm().folder; }
    const CStringW& GetShortFileName() { return ShortForm().fileName; }
    const CStringW& GetShortExtension() { return ShortForm().extension; }
    const CStringW& GetShortFileNameWithExt() { return ShortForm().fileNameWithExt; }

private:
    struct Form {
        CStringW path, directory, folder, fileName, extension, fileNameWithExt;
        void Empty();
    };
    bool SetGuarded(const WCHAR* path);
    bool ReadUncParts(int position);
    const Form& LongForm() { return ComputeForm(m_long, true); }
    const Form& ShortForm() { return ComputeForm(m_short, false); }
    const Form& ComputeForm(Form& form, bool longForm);

    CStringW m_path;
    CStringW m_drive, m_directory, m_folder, m_fileName, m_extension, m_fileNameWithExt;
    Form m_long, m_short;
    CStringW m_prefix, m_uncRoot, m_server, m_share;
};

}  // namespace vxLib
