// The Windows process services, against the real file system and message tables.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/system.hpp"

namespace vorn::platform {
namespace {

// A new empty file under a name that no other run uses.
std::string fresh_file() {
    char directory[MAX_PATH];
    char path[MAX_PATH];
    ::GetTempPathA(sizeof directory, directory);
    if (::GetTempFileNameA(directory, "vrn", 0, path) == 0) return {};
    return path;
}

bool exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(RemovePath, RemovesAFile) {
    const std::string path = fresh_file();
    ASSERT_TRUE(exists(path));
    remove_path(path);
    EXPECT_FALSE(exists(path));
}

TEST(RemovePath, ClearsTheReadOnlyMarkOfAFileAndDeletesIt) {
    const std::string path = fresh_file();
    ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_FALSE(::DeleteFileA(path.c_str()));  // a plain delete is refused
    remove_path(path);
    EXPECT_FALSE(exists(path));
}

TEST(RemovePath, RemovesAnEmptyDirectoryButNotOneWithAFileInIt) {
    const std::string empty = fresh_file();
    const std::string full = fresh_file();
    for (const std::string& directory : {empty, full}) {
        ASSERT_TRUE(::DeleteFileA(directory.c_str()));
        ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr));
    }
    const std::string inside = full + "\\inside";
    const HANDLE file =
        ::CreateFileA(inside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    remove_path(empty);
    remove_path(full);
    EXPECT_FALSE(exists(empty));
    EXPECT_TRUE(exists(inside));
    ::DeleteFileA(inside.c_str());
    ::RemoveDirectoryA(full.c_str());
}

TEST(OsReason, IsTheSystemMessageWithoutItsLineBreak) {
    const std::string reason = os_reason(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("winapi error #"), std::string::npos) << reason;
    EXPECT_NE(reason.back(), '\n') << reason;
    EXPECT_NE(reason.back(), '\r') << reason;
}

TEST(OsReason, NamesTheCodeInDecimalWhereTheSystemHasNoMessage) {
    // Codes with bit 29 set belong to applications: the system has no text for them.
    EXPECT_EQ(os_reason(0x20000001), "winapi error #536870913");
}

}  // namespace
}  // namespace vorn::platform
