// The scanners' base alone, over a given sync folder; its passes do nothing.
#pragma once

#include <string>

#include "service/fileops/InitialSync.h"

#pragma GCC visibility push(hidden)

namespace fileopstest {

class BaseScan : public CInitialSync {
public:
    explicit BaseScan(const std::u16string& syncFolder) {
        SetSyncFolderReader([syncFolder](const VaultKey&, std::u16string& path) {
            path = syncFolder;
            return S_OK;
        });
        Init(u"S-1-22-1-1000", u"acct", u"4711", nullptr, nullptr);
    }
    bool Run() override { return true; }

protected:
    bool RunFolderPass() override { return true; }
    bool RunFilePass() override { return true; }
};

}  // namespace fileopstest

#pragma GCC visibility pop
