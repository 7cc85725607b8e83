// The default-browser launcher and the window helpers that the client's
// windows share: posting to the first top-level window of a class, and the
// current user's profile folder.
#pragma once

#include <string>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

// The application's icon resource.
inline constexpr UINT kAppIconId = 700;

// Starts the program of a command line (Windows quoting; the program a
// Windows-form path or a name found on PATH) as the calling user, with no
// handle of this process open in it and its first window not activated. A
// process running as root starts nothing for a user (E_ACCESSDENIED). A
// missing program gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT LaunchMediumIntegrityProcess(const WCHAR* commandLine, const WCHAR* currentFolder);

namespace NS_TARVO_UTILS {

// A resource module is a folder: its pages by file name, its icon resources
// as pictures named by id ("icon700.png").
std::u16string IconResourceFile(const std::u16string& resourceModule, UINT iconId);

class CUIUtils {
public:
    // Opens an http or https URL in the user's own web browser: the
    // registered command of the user's choice for web pages, else of http,
    // https or .htm, else the desktop's link opener. Any other URL is
    // refused, whoever asks. True when a browser or the opener took it.
    static bool GoToURL(const WCHAR* url);
    // Whether the executable of a registered open command exists.
    static bool ValidateBrowserCommand(const WCHAR* command);
    // What starts a browser's or the desktop opener's command line: tests
    // record what would start. Null restores LaunchMediumIntegrityProcess.
    using ProgramStarter = HRESULT (*)(const std::u16string& commandLine);
    static void SetProgramStarter(ProgramStarter starter);

    // Posts the message to the first top-level window of the class: the
    // result of PostMessageW, 1 when no such window exists (nothing is
    // posted), E_INVALIDARG for a null class name. posted, when given, tells
    // whether the message was queued, since 1 is also the answer of a post
    // that succeeded: a caller that hands over an object in wParam or lParam
    // keeps it when it was not queued.
    static int PostToWindowClass(const WCHAR* className, UINT message, WPARAM wParam, LPARAM lParam,
                                 bool* posted = nullptr);

    // Restores the window when it is minimised, shows it and makes it the
    // foreground window.
    static void BringWindowToFront(HWND window);

    // The application's icon, icon resource 700: the picture of the first
    // resource module (folders, in lookup order) that holds it. iconFile gets
    // its path; false, traced, when no module holds it.
    static bool LoadAppIcon(const std::vector<std::u16string>& resourceModules,
                            std::u16string& iconFile);

    // The current user's profile folder; a failure is traced and returned
    // with out emptied.
    static HRESULT GetUserProfileFolder(std::u16string& out);
};

}  // namespace NS_TARVO_UTILS

#pragma GCC visibility pop
