// Upload commands: a new or changed local file brought to the server.
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"

using namespace commandthread;

int32_t CCommandThread::UploadFile(const CFileFolderCommand&) {
    m_operation->PopCommand();
    return CMDRES_FAILED;
}

int32_t CCommandThread::ReuploadAsNew() {
    return CMDRES_FAILED;
}
