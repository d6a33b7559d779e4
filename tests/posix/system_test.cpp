// The POSIX removal of a path, with real files, modes and directories.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/system.hpp"

namespace vorn::platform {
namespace {

// Uses lstat rather than stat, so a symbolic link at the path counts as present even when its
// target is gone.
bool exists(const std::string& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0;
}

class PosixRemovePath : public ::testing::Test {
protected:
    // Unlinking before and after each test clears a file left at the path; unlink does not take a
    // directory, so tests that make one remove it themselves.
    void SetUp() override { ::unlink(path.c_str()); }
    void TearDown() override { ::unlink(path.c_str()); }

    // The process id in the name keeps test processes that run at once from sharing the path.
    const std::string path = "/tmp/vorn-remove-path-test-" + std::to_string(::getpid());
};

TEST_F(PosixRemovePath, TakesAFileAReadOnlyFileAndAnEmptyDirectory) {
    { std::ofstream(path) << "x"; }
    remove_path(path);
    EXPECT_FALSE(exists(path));

    { std::ofstream(path) << "x"; }
    ::chmod(path.c_str(), 0444);
    // The file now has mode 0444 and no write permission, so this shows that the removal does not
    // depend on being able to write the file.
    remove_path(path);
    EXPECT_FALSE(exists(path));

    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    remove_path(path);
    EXPECT_FALSE(exists(path));

    remove_path(path);  // nothing there: ignored
    EXPECT_FALSE(exists(path));
}

TEST_F(PosixRemovePath, LeavesADirectoryThatIsNotEmpty) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const std::string inside = path + "/file";
    { std::ofstream(inside) << "x"; }
    remove_path(path);
    // The file inside is still there, so remove_path neither emptied nor removed the non-empty
    // directory; the test then cleans up by hand, file first.
    EXPECT_TRUE(exists(inside));
    ::unlink(inside.c_str());
    ::rmdir(path.c_str());
}

}  // namespace
}  // namespace vorn::platform
