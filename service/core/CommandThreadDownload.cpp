// Download commands: a new or changed server file brought to the disk.
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"

using namespace commandthread;

int32_t CCommandThread::DownloadFile(const CFileFolderCommand&) {
    m_operation->PopCommand();
    return CMDRES_FAILED;
}
