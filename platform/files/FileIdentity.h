// Who a file is, as the identity helpers of Files.h read it; apart so that
// code holding identities needs none of the file API's names.
#pragma once

#include <cstdint>

// Who a file is: its device and inode, and a birth stamp that tells a file
// from a later one given the same inode number after a delete. The stamp is
// the birth time where the file system records one, else the inode
// generation, else 0 (unknown). Rename and edit keep all three. Times are
// FILETIME units (100 ns since 1601-01-01 UTC).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t birthStamp = 0;
    uint64_t lastWriteTime = 0;
    uint64_t sizeBytes = 0;
    bool isDirectory = false;

    // Two unknown stamps compare equal: the caller then has only the inode.
    bool IsSameFile(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && birthStamp == other.birthStamp;
    }
};
