// The Linux programs that VeskSetup installs into the Alpine distribution, run where glibc does not
// exist: a busybox root with no shared objects at all, standing in for musl's Alpine. Any part of
// them that needed glibc's loader, its name service plug-ins or another shared library at run time
// would fail here. The registry is reached by a host name from the root's /etc/hosts, over TLS, so
// name lookup, certificate checks and layer unpacking run inside the static daemon too.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "image/test_registry.h"
#include "support/busybox_root.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

extern char** environ;

namespace vesk {
namespace {

// Inside the sandbox's own tmpfs, so the mounts below vanish with the namespace.
const std::string kRoot = "/var/run/alpine-like";
constexpr gid_t kVeskGroup = 4321;

// Stands in for Alpine's iptables, which needs the C library the root lacks. It records what it
// was asked and knows the built-in chains, so the daemon creates and checks its rules as usual.
constexpr const char* kFakeIptables = R"(#!/bin/sh
echo "$*" >>/var/log/iptables.args
case " $* " in
  *" -S "*) printf -- '-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P PREROUTING ACCEPT\n-P POSTROUTING ACCEPT\n' ;;
esac
exit 0
)";

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    ASSERT_TRUE(testing::MakeBusyboxRoot(kRoot));
    for (const char* d : {"/usr/local/bin", "/sbin", "/var/log", "/var/run", "/var/lib"}) {
      ASSERT_TRUE(files::MkdirAll(kRoot + d));
    }
    for (const char* prog : {"vesk", "veskd"}) {
      std::filesystem::copy_file(std::string(VESK_PAYLOAD_DIR) + "/" + prog,
                                 kRoot + "/usr/local/bin/" + prog);
      ASSERT_EQ(chmod((kRoot + "/usr/local/bin/" + prog).c_str(), 0755), 0);
    }
    ASSERT_TRUE(files::Write(kRoot + "/sbin/iptables", kFakeIptables, 0755));
    ASSERT_TRUE(files::Write(kRoot + "/etc/group", "root:x:0:root\nvesk:x:4321:\n"));
    ASSERT_TRUE(files::Write(kRoot + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"));
    ASSERT_TRUE(files::Write(kRoot + "/etc/hosts", "127.0.0.1 localhost registry.test\n"));
    ASSERT_EQ(mount("proc", (kRoot + "/proc").c_str(), "proc", 0, nullptr), 0);
    ASSERT_EQ(mount("sysfs", (kRoot + "/sys").c_str(), "sysfs", 0, nullptr), 0);
    ASSERT_EQ(mount("/dev", (kRoot + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
  }

  // argv run as root inside the root, with only the environment the distribution would give it.
  std::vector<std::string> InRoot(std::vector<std::string> argv) const {
    std::vector<std::string> full = {
        "chroot",    kRoot, "/bin/env", "-i", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root"};
    full.insert(full.end(), env_.begin(), env_.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  process::Completed Run(std::vector<std::string> argv) const {
    process::Command cmd;
    cmd.argv = InRoot(std::move(argv));
    cmd.timeout = std::chrono::seconds(60);
    return process::Run(cmd).value();
  }

  // Starts `veskd up` in the root and waits until its socket answers.
  bool StartDaemon() {
    const auto argv = InRoot({"/usr/local/bin/veskd", "up"});
    std::vector<char*> raw;
    for (const auto& a : argv)
      raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (kRoot + "/var/log/veskd.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&daemon_, "chroot", &fa, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      if (testing::Exchange(kRoot + "/var/run/vesk.sock", "ping") == "pong") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string DaemonOutput() const {
    return files::Read(kRoot + "/var/log/veskd.out").value_or("");
  }

  std::vector<std::string> env_;
  pid_t daemon_ = -1;
};

TEST_F(PayloadTest, RootHoldsNoSharedObjects) {
  // The proof below is only as good as the root's lack of a dynamic loader and C library.
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().string().substr(kRoot.size());
    if (rel == "/proc" || rel == "/sys" || rel == "/dev") {
      it.disable_recursion_pending();  // mounted from the host
      continue;
    }
    EXPECT_EQ(rel.find(".so"), std::string::npos) << rel;
  }
  // A dynamically linked program would not even start here ("not found", status 127).
  auto ran = Run({"/usr/local/bin/vesk"});
  EXPECT_EQ(ran.err, "Usage: vesk <up|down|ps|logs|exec|volume|image>\n");
  EXPECT_EQ(ran.exit_code, 1);
}

TEST_F(PayloadTest, DaemonServesStatusListsAndPullsInsideTheRoot) {
  testing::TempDir tmp;
  const auto certs = testing::TestCerts::Make(tmp.path());
  testing::TestRegistry registry(tmp.path(), certs, {});
  ASSERT_TRUE(registry.Start());
  ASSERT_TRUE(registry.Push(VESK_TEST_IMAGE, "vesk/busybox"));
  std::filesystem::copy_file(certs.ca, kRoot + "/etc/registry-ca.crt");
  env_ = {"VESK_REGISTRY=registry.test:5000/vesk/", "VESK_REGISTRY_CA=/etc/registry-ca.crt",
          "VESK_DNS_UPSTREAM=127.0.0.1:9", "DOCKER_CONFIG=/root/no-docker-config"};

  ASSERT_TRUE(StartDaemon()) << DaemonOutput();
  EXPECT_EQ(DaemonOutput(), "Networks are ready\nVesk daemon starting...\nDaemon ready\n");

  // The socket's group comes from the root's /etc/group, read without any plug-in.
  struct stat st {};
  ASSERT_EQ(stat((kRoot + "/var/run/vesk.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kVeskGroup);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  auto status = Run({"veskd", "status"});
  EXPECT_EQ(status.out, "OK\n") << status.err;
  EXPECT_EQ(status.exit_code, 0);

  auto ps = Run({"vesk", "ps"});
  EXPECT_EQ(ps.out, "No live containers.\n") << ps.err;
  EXPECT_EQ(ps.exit_code, 0);

  auto pulled = Run({"vesk", "image", "pull", "-name", "busybox"});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
  EXPECT_TRUE(pulled.out.ends_with("Image busybox installed\n")) << pulled.out;
  EXPECT_TRUE(files::Exists(kRoot + "/var/lib/vesk/images/busybox/bin/sh"));

  // The daemon stops only a veskd, which it recognises through /proc inside the root as well.
  auto down = Run({"veskd", "down"});
  EXPECT_EQ(down.out + down.err, "");
  EXPECT_EQ(down.exit_code, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(daemon_, &wstatus, 0), daemon_);
  daemon_ = -1;
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
  EXPECT_FALSE(files::Exists(kRoot + "/var/run/vesk.sock"));
  EXPECT_NE(files::Read(kRoot + "/var/log/iptables.args").value_or(""), "");
}

}  // namespace
}  // namespace vesk
