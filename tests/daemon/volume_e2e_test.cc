// vesk volume list|delete against a running veskd, through the real socket and programs.
#include <gtest/gtest.h>

#include "container/volumes.h"
#include "support/socket_client.h"
#include "support/veskd_process.h"
#include "util/files.h"
#include "volume/registry.h"

namespace vesk {
namespace {

using testing::kVesk;
using testing::RunProgram;

class VolumeEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test writes under /var/lib/vesk and /var/run, so it stops unless VESK_SANDBOXED is
    // exactly "1". If the variable is unset, the comparison with null fails.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    ASSERT_TRUE(daemon_.Start());
  }
  testing::VeskdProcess daemon_;
};

TEST_F(VolumeEndToEndTest, ListAndDeleteThroughTheClient) {
  // With no volumes, list prints its message between blank lines and still exits 0.
  auto empty = RunProgram(kVesk, {"volume", "list"});
  EXPECT_EQ(empty.out, "\nNo volumes found.\n\n");
  EXPECT_EQ(empty.exit_code, 0);

  ASSERT_TRUE(container::ensureVolume("data", "/var/lib/vesk/volumes/data"));
  // A volume with an empty name is known only by its path and appears with a blank NAME column.
  ASSERT_TRUE(container::ensureVolume("", "/srv/project"));
  ASSERT_TRUE(volume::MarkVolumeUsed("", "/srv/project", "1700000000-1"));
  auto listed = RunProgram(kVesk, {"volume", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  // The date starts at the first '2' in the output, since neither the header nor the paths contain
  // one. The test takes it as 10 characters.
  const std::string today = listed.out.substr(listed.out.find("2"), 10);
  // Columns are two spaces apart and as wide as their longest entry: the 26-character data path
  // plus 2 pads PATH to 28.
  EXPECT_EQ(listed.out,
            "\nNAME  PATH                        CREATED     USED BY\n"
            "data  /var/lib/vesk/volumes/data  " +
                today +
                "  0 container(s)\n"
                "      /srv/project                " +
                today + "  1 container(s)\n\n");

  auto deleted = RunProgram(kVesk, {"volume", "delete", "-name", "data"});
  EXPECT_EQ(deleted.out, "Volume deleted\n");
  EXPECT_EQ(deleted.exit_code, 0);
  EXPECT_FALSE(files::Exists("/var/lib/vesk/volumes/data"));

  // The --path= form also works. The refusal goes to stderr only, quotes the empty name and lists
  // the container ids, with exit 1.
  auto busy = RunProgram(kVesk, {"volume", "delete", "--path=/srv/project"});
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "volume '' is in use by container(s): 1700000000-1\n");
  EXPECT_EQ(busy.exit_code, 1);

  // A second delete of the same name shows the first one also removed the registry entry.
  auto missing = RunProgram(kVesk, {"volume", "delete", "-name", "data"});
  EXPECT_EQ(missing.err, "volume not found\n");
  EXPECT_EQ(missing.exit_code, 1);
}

TEST_F(VolumeEndToEndTest, RawRequestsTheClientWouldNotSend) {
  // Both malformed requests come back as a "VESK 1 " line with the message, so the daemon enforces
  // these rules itself, not only the client.
  EXPECT_EQ(
      testing::Exchange("/var/run/vesk.sock", R"({"op":"VOLUME_DELETE","name":"a","path":"/b"})"),
      "VESK 1 use either --name or --path, not both\n");
  EXPECT_EQ(testing::Exchange("/var/run/vesk.sock", R"({"op":"VOLUME_DELETE"})"),
            "VESK 1 specify volume by --name or --path\n");
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/volumes"));
  ASSERT_TRUE(files::Write(volume::kRegistryFile, "not json"));
  const std::string reply = testing::Exchange("/var/run/vesk.sock", R"({"op":"VOLUME_LIST"})");
  EXPECT_TRUE(reply.starts_with("VESK 1 ")) << reply;
  EXPECT_EQ(files::Read(volume::kRegistryFile).value(), "not json");
}

}  // namespace
}  // namespace vesk
