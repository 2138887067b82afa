// What an image and a project bring into a running container through `vesk up`: an image's
// /entrypoint.sh with the project command, the users of an image's meta.json, named, anonymous and
// bind volumes with the in-use check, and the stop of a container that ignores SIGTERM.
#include <chrono>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using testing::Cmd;

class ImagesTest : public testing::RuntimeFixture {
 protected:
  // A busybox image with the given files (path inside the image, content, mode).
  struct ImageFile {
    std::string path;
    std::string content;
    mode_t mode = 0644;
  };
  static void MakeImage(const std::string& name, const std::vector<ImageFile>& extra) {
    const std::string root = "/var/lib/vesk/images/" + name;
    ASSERT_TRUE(testing::MakeBusyboxRoot(root));
    for (const auto& f : extra) {
      ASSERT_TRUE(files::Write(root + f.path, f.content, f.mode)) << f.path;
    }
  }

  // The file's content once it equals want, or what it holds after 5 s.
  static std::string WaitForFile(const std::string& path, const std::string& want) {
    std::string text;
    for (int i = 0; i < 500 && text != want; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = files::Read(path).value_or("<missing>");
    }
    return text;
  }
};

TEST_F(ImagesTest, EntrypointGetsTheProjectCommandAndOnlyTheProjectEnvironment) {
  MakeImage("ep", {{"/entrypoint.sh",
                    "#!/bin/sh\necho \"$0 $*\" >/out/args\nenv | sort >/out/env\n"
                    "trap 'exit 143' TERM\nwhile true; do sleep 0.1; done\n",
                    0644}});  // made executable by the init
  testing::TempDir out;
  const std::string dir = Project("ep", "USE_IMAGE ep\nNAME ep\nVOLUME " + out.path() +
                                            ":/out\nSET_ENV GREETING=hi there\n"
                                            "START_WITH [\"node\", \"server.js\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(WaitForFile(out.path() + "/args", "/entrypoint.sh node server.js\n"),
            "/entrypoint.sh node server.js\n");
  // The daemon's variables, the init marker included, never reach the project.
  const std::string env =
      "GREETING=hi there\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
      "PWD=/\nSHLVL=1\n";
  EXPECT_EQ(WaitForFile(out.path() + "/env", env), env);
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

TEST_F(ImagesTest, MetadataUsersFollowTheImageLines) {
  MakeImage("meta",
            {{"/meta.json",
              R"({"default_user": {"name": "app", "uid": 100, "gid": 101, "home": "/home/app",)"
              R"( "shell": "/bin/sh", "password": "x"},)"
              R"( "groups": [{"name": "app", "gid": 101, "users": ["app"]}]})"},
             {"/etc/passwd", "daemon:x:1:1:daemon:/:/bin/false\n"},
             {"/container_init.sh", "#!/bin/sh\nexec \"$@\"\n"},
             {"/loop.sh", testing::kLoopScript, 0755}});
  const std::string dir = Project("meta", "USE_IMAGE meta\nNAME meta\nSTART_WITH [\"/loop.sh\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "meta", "--", "cat", "/etc/passwd"}).out,
            "daemon:x:1:1:daemon:/:/bin/false\napp:x:100:101:app:/home/app:/bin/sh\n"
            "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "meta", "--", "cat", "/etc/group"}).out,
            "app:x:101:app\nroot:x:0:root\n");
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "meta", "--", "id", "app"}).out,
            "uid=100(app) gid=101(app) groups=101(app)\n");
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");

  // A meta.json that is not JSON fails the start before anything runs.
  MakeImage("badmeta", {{"/meta.json", "{not json"}});
  const std::string bad = Project("badmeta", "USE_IMAGE badmeta\n");
  auto failed = Vesk(bad, {"up"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("load image metadata: failed to parse meta.json: "))
      << failed.err;
  ExpectNothingLeft();
}

TEST_F(ImagesTest, VolumesServeOneRunningContainerAtATime) {
  testing::TempDir host;
  const std::string vols =
      "VOLUME cache:/cache\nVOLUME /scratch\nVOLUME " + host.path() + ":/host\n";
  const std::string script =
      "#!/bin/sh\necho $1 >>/cache/runs\necho $1 >/scratch/mine\necho $1 >>/host/runs\n"
      "trap 'exit 143' TERM\nwhile true; do sleep 0.1; done\n";
  ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox/vol.sh", script, 0755));
  const std::string first = Project(
      "first", "USE_IMAGE busybox\nNAME first\n" + vols + "START_WITH [\"/vol.sh\", \"one\"]\n");
  auto up = Vesk(first, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(WaitForFile(host.path() + "/runs", "one\n"), "one\n");
  EXPECT_EQ(WaitForFile("/var/lib/vesk/volumes/cache/runs", "one\n"), "one\n");

  // While the first runs, neither its named volume nor its host directory serves another.
  const std::string named = Project("named", "USE_IMAGE busybox\nVOLUME cache:/c\n");
  EXPECT_EQ(Vesk(named, {"up"}).err, "volume /var/lib/vesk/volumes/cache is already in use\n");
  const std::string bind = Project("bind", "USE_IMAGE busybox\nVOLUME " + host.path() + ":/h\n");
  EXPECT_EQ(Vesk(bind, {"up"}).err, "volume " + host.path() + " is already in use\n");
  // Anonymous volumes are new for every container: a project with only those starts twice.
  const std::string anon =
      Project("anon", "USE_IMAGE busybox\nVOLUME /scratch\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(anon, {"up"}).exit_code, 0);
  ASSERT_EQ(Vesk(anon, {"up"}).exit_code, 0);
  EXPECT_EQ(Vesk(anon, {"down"}).out, "Container stopped\n");

  EXPECT_EQ(Vesk(first, {"down"}).out, "Container stopped\n");
  // Volumes outlive their container; the next one finds the named volume's data.
  const std::string again = Project(
      "again", "USE_IMAGE busybox\nNAME again\n" + vols + "START_WITH [\"/vol.sh\", \"two\"]\n");
  ASSERT_EQ(Vesk(again, {"up"}).exit_code, 0);
  EXPECT_EQ(WaitForFile(host.path() + "/runs", "one\ntwo\n"), "one\ntwo\n");
  EXPECT_EQ(files::Read("/var/lib/vesk/volumes/cache/runs").value(), "one\ntwo\n");
  EXPECT_EQ(Vesk(again, {"down"}).out, "Container stopped\n");
  const std::string listed = Vesk(again, {"volume", "list"}).out;
  EXPECT_NE(listed.find("cache"), std::string::npos) << listed;
  ExpectNothingLeft();
}

TEST_F(ImagesTest, AContainerIgnoringSigtermIsKilledAfterTheGrace) {
  testing::TempDir out;
  ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox/stubborn.sh",
                           "#!/bin/sh\ntrap 'echo TERM >>/out/signals' TERM\necho up >/out/ready\n"
                           "while true; do sleep 0.1; done\n",
                           0755));
  const std::string dir =
      Project("stubborn", "USE_IMAGE busybox\nNAME stubborn\nVOLUME " + out.path() +
                              ":/out\n"
                              "START_WITH [\"/stubborn.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_EQ(WaitForFile(out.path() + "/ready", "up\n"), "up\n");
  const auto begin = std::chrono::steady_clock::now();
  auto down = Vesk(dir, {"down"});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  // It was asked first and survived the request for the whole grace period.
  EXPECT_EQ(files::Read(out.path() + "/signals").value_or(""), "TERM\n");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
