#include "ui/windows/UIStrings.h"

#include "include/LoginHelper.h"
#include "include/MUIResourceLoader.h"

bool LoadLocalizedString(UINT id, std::u16string& out) {
    // The product's resource module first, then the texts this module
    // carries itself.
    return LoadProductString(id, out) || LoadResourceString(id, out);
}
