/*
 * Writes four 1 MiB blocks, starts write-back on both 2 MiB halves, waits for the first and syncs
 * the whole file, then reuses the closed descriptor to check the failure results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk_sync.h"
#include "test_util.h"

namespace {

TEST(DiskSync, WriteBackAndSyncOfAFileAndRefusalsOfABadDescriptor) {
    qent_test::ScratchDir dir;
    const std::string path = dir.file("data");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(start_write_back(fd, 0, 2 << 20), 0);
    EXPECT_EQ(start_write_back(fd, 2 << 20, 2 << 20), 0);
    EXPECT_EQ(wait_write_back(fd, 0, 2 << 20), 0);
    EXPECT_EQ(sync_to_disk(fd), 0);
    close(fd);
    EXPECT_EQ(qent_test::read_file(path).size(), std::size_t{4} << 20);

    // Cleared so that an EBADF left by an earlier call cannot satisfy the check. Nothing may open
    // a file after the close above, or the number could become valid again.
    errno = 0;
    EXPECT_EQ(sync_to_disk(fd), -1);
    EXPECT_EQ(errno, EBADF);
#if defined(__linux__)
    errno = 0;
    EXPECT_EQ(start_write_back(fd, 0, 1), -1);
    EXPECT_EQ(errno, EBADF);
#endif
}

}  // namespace
