#include "disk_sync.h"

#include <fcntl.h>
#include <unistd.h>

int sync_to_disk(int fd) { return fsync(fd); }

// glibc and musl declare sync_file_range with its flags (C++ compilers define
// _GNU_SOURCE); other systems have neither.
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)

int start_write_back(int fd, std::int64_t offset, std::int64_t length) {
    return sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int wait_write_back(int fd, std::int64_t offset, std::int64_t length) {
    return sync_file_range(fd, offset, length,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER);
}

#else

int start_write_back(int, std::int64_t, std::int64_t) { return 0; }
int wait_write_back(int, std::int64_t, std::int64_t) { return 0; }

#endif
