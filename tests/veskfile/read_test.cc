/*
 * Tests for Parse on a project directory, checking either the File it returns or its exact error
 * message. Each test gets a fresh temporary directory from the fixture and writes a VeskFile
 * there, or puts a symlink, directory or socket in its place. The error tests go through
 * expectError, which turns an unexpected success into a test failure.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "printers.h"
#include "support/temp_dir.h"
#include "veskfile/file.h"

namespace vesk::veskfile {
namespace {

using vesk::testing::TempDir;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ParseDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Returns the error message, or records a failure that shows the parsed File and returns "", so
  // the caller's EXPECT_EQ fails as well.
  std::string expectError(const std::string& dir) {
    auto got = Parse(dir);
    if (got) {
      ADD_FAILURE() << "parsed " << ::testing::PrintToString(*got);
      return "";
    }
    return got.error().message();
  }

  TempDir dir_;
};

TEST_F(ParseDir, ReadsTheProjectFileAndResolvesAgainstItsDirectory) {
  writeFile(dir_.Join("VeskFile"), "USE_IMAGE alpine\nCOPY .\nVOLUME ./data:/data\n");
  auto got = Parse(dir_.path());
  ASSERT_TRUE(got) << got.error().message();
  // The file sets no working directory, so "/app" is the expected default. "COPY ." resolves to
  // the directory exactly as passed, and "./data" is joined onto it.
  EXPECT_EQ(*got, (File{.Image = "alpine",
                        .Workdir = "/app",
                        .CopyFrom = dir_.path(),
                        .Volumes = {{VolumeBind, "", dir_.Join("data"), "/data"}}}));
}

TEST_F(ParseDir, FollowsASymlinkedFile) {
  writeFile(dir_.Join("real"), "USE_IMAGE alpine");
  // The link target is relative, so it resolves next to the link inside the temp directory.
  std::filesystem::create_symlink("real", dir_.Join("VeskFile"));
  auto got = Parse(dir_.path() + "/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Image, "alpine");
}

TEST_F(ParseDir, ContentErrorsCarryTheirLine) {
  writeFile(dir_.Join("VeskFile"), "USE_IMAGE alpine\r\nFROM x\r\n");
  EXPECT_EQ(expectError(dir_.path()), "line 2: unknown instruction FROM");
}

TEST_F(ParseDir, MissingFile) {
  EXPECT_EQ(expectError(dir_.path()), "no VeskFile in " + dir_.path());
  // The directory is named as the caller wrote it.
  EXPECT_EQ(expectError(dir_.path() + "/"), "no VeskFile in " + dir_.path() + "/");
  // A dangling symlink is reported the same way as a missing file.
  std::filesystem::create_symlink("nowhere", dir_.Join("VeskFile"));
  EXPECT_EQ(expectError(dir_.path()), "no VeskFile in " + dir_.path());
}

TEST_F(ParseDir, OtherLookupFailuresPassThrough) {
  // The "project directory" is a regular file, so the path below it is not a directory.
  writeFile(dir_.Join("plain"), "");
  EXPECT_EQ(expectError(dir_.Join("plain")),
            "stat " + dir_.Join("plain") + "/VeskFile: not a directory");
}

TEST_F(ParseDir, DirectoryInPlaceOfTheFile) {
  std::filesystem::create_directory(dir_.Join("VeskFile"));
  // The message has a single slash even though "//" was passed, so the file path is joined cleanly
  // here.
  EXPECT_EQ(expectError(dir_.path() + "//"), dir_.path() + "/VeskFile is a directory");
}

TEST_F(ParseDir, ReadFailure) {
  // A socket can be looked up but not opened, even by root.
  const std::string path = dir_.Join("VeskFile");
  // Binding a Unix socket at the VeskFile path makes the lookup succeed while opening it fails
  // with ENXIO.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict "less than" leaves room for the terminating NUL that the memcpy copies with
  // size()+1.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(expectError(dir_.path()),
            "read VeskFile: open " + path + ": no such device or address");
  ::close(fd);
}

}  // namespace
}  // namespace vesk::veskfile
