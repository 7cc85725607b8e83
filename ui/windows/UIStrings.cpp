#include "ui/windows/UIStrings.h"

#include "include/LoginHelper.h"

namespace {

struct StringEntry {
    UINT id;
    const WCHAR* text;
};

constexpr StringEntry kStrings[] = {
    {103, u"Tolvak Orve"},
    {159, u"Welcome to Tolvak Orve"},
    {160, u"Find Orve in the notification area"},
    {161, u"Your files, on every computer"},
    {162, u"You are all set"},
    {163, u"The e-mail address or the password is not correct."},
    {164, u"This account is locked. Please contact support."},
    {165, u"The service cannot be reached. Check your connection and try again."},
    {166, u"This account is already signed in on this computer."},
    {181, u"An account with this e-mail address exists already."},
    {205, u"Signing in..."},
    {206, u"Choose the folder for this vault"},
    {230, u"Sign-in failed. Please try again."},
    {232, u"The password does not meet the rules."},
    {233, u"The e-mail address is not valid."},
    {234, u"The account has not been confirmed yet."},
    {235, u"The service is busy. Please try again later."},
    {236, u"Accounts cannot be created from this computer. Create yours on the web site, then sign in here."},
    {615, u"Folder already in use"},
    {631, u"Do you want to remove the account %s from this computer?"},
    {640, u"The folder you chose already contains a folder of that name. Please choose another one."},
    {650, u"Restart needed"},
    {651, u"The proxy settings take effect after the service restarts. Restart it now?"},
};

}  // namespace

bool LoadLocalizedString(UINT id, std::u16string& out) {
    out.clear();
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id) {
            out = entry.text;
            return true;
        }
    }
    return LoadResourceString(id, out);
}
