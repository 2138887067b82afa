/*
 * Tests extractLayer, the plain unpacker, against a staging directory three levels inside a
 * private temp directory. Each test builds an archive with TarBuilder, wraps it in a MemoryLayer,
 * unpacks it, and checks the stage plus the unchanged set of paths outside it. Unlike conversion,
 * extraction refuses absolute and climbing symlinks rather than rewriting them, and it drops
 * set-ID and sticky bits. It also skips device, fifo, contiguous and unknown entries. Compression
 * follows what the stream declares, and stream read errors come back unchanged.
 */
#include "api/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "api/tar_builder.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::api {
namespace {

namespace fs = std::filesystem;
using testing::MemoryLayer;
using testing::TarBuilder;

// The staging directory sits three levels deep in a private directory, so that even a link
// chain that climbed out of it would land in the test's own directory, where the test looks.
class ExtractTest : public ::testing::Test {
 protected:
  // umask 022 fixes the modes checked below. The victim file detects any write outside the stage.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    umask(022);
    outside_ = tmp_.Join("outside");
    stage_ = outside_ + "/in1/in2/stage";
    ASSERT_TRUE(files::MkdirAll(stage_));
    ASSERT_TRUE(files::Write(outside_ + "/victim", "keep"));
  }

  Status Extract(const TarBuilder& tar) { return ExtractBytes(tar.Build()); }
  // Uses MemoryLayer's defaults for compression and chunk size.
  Status ExtractBytes(std::string bytes) {
    MemoryLayer layer(std::move(bytes));
    return extractLayer(layer, stage_);
  }

  // Every path under the private directory that is not inside the staging directory.
  std::set<std::string> Outside() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string p = e.path().string();
      if (!p.starts_with(stage_ + "/")) found.insert(p.substr(tmp_.path().size()));
    }
    return found;
  }

  std::string In(std::string_view rel) const { return stage_ + "/" + std::string(rel); }
  // lstat reports a link's own mode, not its target's.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }

  testing::TempDir tmp_;
  std::string outside_, stage_;
};

TEST_F(ExtractTest, UnpacksEveryKindOfEntry) {
  TarBuilder tar;
  // Old-style entries with type '\0' become a directory when the name ends in '/' and a file
  // otherwise. A type '0' entry stays a file despite a trailing slash. etc/motd appears twice, and
  // the shorter second copy must replace the first fully. The 120-character name is longer than
  // ustar's 100-byte name field.
  tar.Add("./", '5', "", "", 0755)
      .Dir("bin/")
      .File("bin/busybox", "ELF", 04755)
      .Symlink("bin/sh", "busybox")
      .Hardlink("bin/ls", "bin/busybox")
      .File("usr/lib/libc.so", "libc", 0600)  // parents made on the way
      .Symlink("usr/bin/y", "../lib/libc.so")
      .Symlink("lib", "usr/lib")
      .File("lib/via-link", "beneath")  // an inside link is followed as the kernel would
      .Add("olddir/", '\0', "")
      .Add("oldfile", '\0', "old")
      .Add("dev/null", '3', "")
      .Add("dev/fifo", '6', "")
      .Add("slashed-file/", '0', "")
      .Add("contiguous", '7', "skipped")
      .Add("vendor", 'Z', "skipped")
      .Dir("tmp", 01777)
      .File("etc/motd", "first version, longer")
      .File("etc/motd", "second")
      .File(std::string(120, 'n'), "long name");
  // Small chunks split headers across reads; large ones hold many entries.
  for (std::size_t chunk : {std::size_t{100}, std::size_t{1} << 20}) {
    // Each chunk size starts from an empty stage, so the first pass cannot satisfy the second.
    ASSERT_TRUE(files::RemoveAll(stage_));
    ASSERT_TRUE(files::MkdirAll(stage_));
    MemoryLayer layer(tar.Build(), Compression::kNone, chunk);
    Status st = extractLayer(layer, stage_);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(files::Read(In("bin/busybox")).value(), "ELF");
    EXPECT_EQ(Mode(In("bin/busybox")) & 07777, 0755u);  // no set-user-ID
    EXPECT_EQ(fs::read_symlink(In("bin/sh")), "busybox");
    EXPECT_EQ(fs::hard_link_count(In("bin/busybox")), 2u);
    EXPECT_EQ(Mode(In("usr/lib/libc.so")) & 0777, 0600u);
    // Parents made on the way get 0777 less the 022 umask.
    EXPECT_EQ(Mode(In("usr")) & 0777, 0755u);
    EXPECT_EQ(fs::read_symlink(In("usr/bin/y")), "../lib/libc.so");
    // "lib" links to usr/lib, so lib/via-link lands there.
    EXPECT_EQ(files::Read(In("usr/lib/via-link")).value(), "beneath");
    EXPECT_TRUE(S_ISDIR(Mode(In("olddir"))));
    EXPECT_EQ(files::Read(In("oldfile")).value(), "old");
    EXPECT_FALSE(files::Exists(In("dev/null")));
    EXPECT_FALSE(files::Exists(In("dev/fifo")));
    EXPECT_TRUE(S_ISREG(Mode(In("slashed-file"))));
    EXPECT_FALSE(files::Exists(In("contiguous")));
    EXPECT_FALSE(files::Exists(In("vendor")));
    EXPECT_EQ(Mode(In("tmp")) & 07777, 0755u);  // no sticky bit; umask applied
    EXPECT_EQ(files::Read(In("etc/motd")).value(), "second");
    EXPECT_EQ(files::Read(In(std::string(120, 'n'))).value(), "long name");
    EXPECT_EQ(Outside(), (std::set<std::string>{"/outside", "/outside/victim", "/outside/in1",
                                                "/outside/in1/in2", "/outside/in1/in2/stage"}));
  }
}

TEST_F(ExtractTest, CompressedLayersAreUnpackedAsTheirMediaTypeSays) {
  const std::string tar = TarBuilder().File("etc/hostname", "vesk").Dir("tmp").Build();
  for (auto [c, name] : {std::pair{Compression::kGzip, "gzip"}, {Compression::kZstd, "zstd"}}) {
    ASSERT_TRUE(files::RemoveAll(stage_));
    ASSERT_TRUE(files::MkdirAll(stage_));
    // A 7-byte chunk feeds the decompressor in tiny pieces.
    MemoryLayer layer(testing::Compress(tar, name), c, 7);
    ASSERT_TRUE(extractLayer(layer, stage_)) << name;
    EXPECT_EQ(files::Read(In("etc/hostname")).value(), "vesk") << name;

    // An uncompressed tar declared as compressed fails with a message naming the expected format.
    MemoryLayer mislabelled(tar, c);
    Status st = extractLayer(mislabelled, stage_);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), fmt::format("layer is not {} compressed", name));
  }
}

TEST_F(ExtractTest, WhiteoutsDeleteWhatEarlierLayersLeft) {
  // Layer one writes a plain file named ".wh..opq" only so that layer two's "etc/.wh..wh..opq" can
  // be seen acting as an ordinary whiteout. Stripping ".wh." leaves the name ".wh..opq", which it
  // deletes while etc/keep stays.
  ASSERT_TRUE(Extract(TarBuilder()
                          .File("etc/motd", "hello")
                          .File("etc/keep", "k")
                          .File("etc/.wh..opq", "odd but a file")
                          .File("var/cache/a/b", "x")));
  ASSERT_TRUE(Extract(TarBuilder()
                          .File("etc/.wh.motd", "")
                          .File("etc/.wh..wh..opq", "")
                          .File(".wh.var", "")
                          .File("etc/.wh.absent", "")
                          .File("gone/.wh.absent", "")));
  EXPECT_FALSE(files::Exists(In("etc/motd")));
  EXPECT_FALSE(files::Exists(In("etc/.wh.motd")));
  EXPECT_FALSE(files::Exists(In("etc/.wh..opq")));
  EXPECT_EQ(files::Read(In("etc/keep")).value(), "k");  // opaque marker: no special treatment
  // ".wh.var" removes the directory and its contents.
  EXPECT_FALSE(files::Exists(In("var")));
  // A whiteout for an absent name succeeds and creates nothing, not even its directory.
  EXPECT_FALSE(files::Exists(In("gone")));
}

// Each layer must fail with the message and leave everything outside the staging directory as
// it was. The link chain b -> . and a -> b/b/b/../../.. passes both lexical checks, yet a/x would
// land three levels above the staging directory.
TEST_F(ExtractTest, MaliciousLayersFailWithoutWritingOutside) {
  // Builds a fresh copy of the two-link chain for each case that needs it.
  const auto chain = [] {
    TarBuilder t;
    t.Symlink("b", ".").Symlink("a", "b/b/b/../../..");
    return t;
  };
  const struct {
    std::string label;
    TarBuilder tar;
    std::string message;
  } cases[] = {
      {"dot-dot name", TarBuilder().File("../etc/passwd", "x"),
       R"(archive path "../etc/passwd" escapes the image)"},
      {"absolute name", TarBuilder().File("/etc/passwd", "x"),
       R"(archive path "/etc/passwd" escapes the image)"},
      {"empty name", TarBuilder().File("", "x"), R"(archive path "" escapes the image)"},
      {"absolute link", TarBuilder().Symlink("bin/sh", "/bin/busybox"),
       R"(symlink "/bin/busybox" points outside the image: use vesk image import, which converts such links)"},
      {"climbing link", TarBuilder().Symlink("a/b", "../../../x"),
       R"(symlink "../../../x" points outside the image: use vesk image import, which converts such links)"},
      {"hard link out", TarBuilder().Hardlink("h", "../victim"),
       R"(archive path "../victim" escapes the image)"},
      {"chain file", chain().File("a/x", "pwned"), R"(archive path "a/x" escapes the image)"},
      {"chain dir", chain().Dir("a/d"), R"(archive path "a/d" escapes the image)"},
      {"chain link", chain().Symlink("a/l", "y"), R"(archive path "a/l" escapes the image)"},
      {"chain file over link", chain().File("a", "pwned"), R"(archive path "a" escapes the image)"},
      {"chain hard link target", chain().File("f", "x").Hardlink("a/h", "f"),
       R"(archive path "a/h" escapes the image)"},
      {"chain hard link source", chain().Hardlink("h", "a/victim"),
       R"(archive path "h" escapes the image)"},
      // A whiteout names an entry; "." or ".." would empty the image or a parent of it.
      {"whiteout of the root", TarBuilder().File("keep", "k").File(".wh..", ""),
       R"(archive path ".wh.." escapes the image)"},
      {"whiteout of the parent", TarBuilder().File("d/e/keep", "k").File("d/e/.wh...", ""),
       R"(archive path "d/e/.wh..." escapes the image)"},
      {"chain whiteout", chain().File("a/.wh.victim", ""),
       R"(archive path "a/.wh.victim" escapes the image)"},
      // libarchive would cut these names at the NUL and write etc/passwd or link to "a".
      {"NUL in PAX path",
       TarBuilder()
           .Extended('x', TarBuilder::PaxRecord("path", std::string("etc/passwd\0.bak", 15)))
           .File("placeholder", "x"),
       R"(archive path "etc/passwd\x00.bak" holds a NUL byte)"},
      {"NUL in GNU long name",
       TarBuilder().Extended('L', std::string("etc/passwd\0.bak\0", 16)).File("placeholder", "x"),
       R"(archive path "etc/passwd\x00.bak" holds a NUL byte)"},
      {"NUL in PAX link target",
       TarBuilder()
           .Extended('x', TarBuilder::PaxRecord("linkpath", std::string("a\0b", 3)))
           .Symlink("l", "a"),
       R"(archive path "a\x00b" holds a NUL byte)"},
  };
  // Each case starts on an empty stage and must fail with the exact message, leaving everything
  // outside as it was.
  for (const auto& c : cases) {
    ASSERT_TRUE(files::RemoveAll(stage_));
    ASSERT_TRUE(files::MkdirAll(stage_));
    Status st = Extract(c.tar);
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().message(), c.message) << c.label;
    EXPECT_EQ(Outside(), (std::set<std::string>{"/outside", "/outside/victim", "/outside/in1",
                                                "/outside/in1/in2", "/outside/in1/in2/stage"}))
        << c.label;
    EXPECT_EQ(files::Read(outside_ + "/victim").value(), "keep") << c.label;
  }
}

TEST_F(ExtractTest, ConflictsAndDamagedArchivesStopTheLayer) {
  // A second symlink at the same path fails with "file exists" instead of replacing the first,
  // unlike a second regular file.
  Status twice = Extract(TarBuilder().Symlink("x", "y").Symlink("x", "z"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "symlink z " + In("x") + ": file exists");

  // A hard link does not create its missing parent directory, so the link call fails.
  Status orphan = Extract(TarBuilder().File("f", "x").Hardlink("missing/h", "f"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(),
            "link " + In("f") + " " + In("missing/h") + ": no such file or directory");

  // Truncated and random input must fail. Their messages are not checked.
  Status cut = ExtractBytes(TarBuilder().File("a", std::string(2000, 'a')).Truncated());
  EXPECT_FALSE(cut);

  Status garbage = ExtractBytes(std::string(1024, 'x'));
  EXPECT_FALSE(garbage);
}

TEST_F(ExtractTest, ReadErrorsOfTheStreamArriveUnchanged) {
  // Every read fails, so the error has to pass through the gzip layer and come back word for word.
  class Failing final : public LayerStream {
   public:
    Result<std::size_t> Read(std::span<char>) override {
      return Fail(Error("blob read: connection reset"));
    }
    Compression compression() const override { return Compression::kGzip; }
  } layer;
  Status st = extractLayer(layer, stage_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "blob read: connection reset");
}

}  // namespace
}  // namespace vesk::api
