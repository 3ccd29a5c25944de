// Getting the bytes of a file written through a descriptor to the disk, on
// any POSIX system.
//
// sync_to_disk is fsync: the file's data and size are on the disk when it
// returns 0.  It is what the results file's guarantee rests on (the
// temporary is synced before it is renamed).  On macOS fsync hands the data
// to the drive, whose own cache may still hold it: the standard call, kept so.
//
// The write-back calls only move work earlier, so that a final sync has
// little left to do; they never make anything durable.  start_write_back
// asks the system to start writing bytes [offset, offset + length) back now,
// without waiting; wait_write_back waits until the write-back of that range
// is done (so that a long write keeps a bounded amount of dirty data).  On
// Linux they are sync_file_range; where the system has no such call (macOS,
// the BSDs) they do nothing and return 0, and the final sync does all the
// writing.  Each returns 0, or -1 with errno set.
#ifndef QENT_DISK_SYNC_H
#define QENT_DISK_SYNC_H

#include <cstdint>

int sync_to_disk(int fd);
int start_write_back(int fd, std::int64_t offset, std::int64_t length);
int wait_write_back(int fd, std::int64_t offset, std::int64_t length);

#endif
