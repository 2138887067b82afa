// The Linux programs that VeskSetup installs into the Alpine distribution, run where glibc does not
// exist: a busybox root with no shared objects in its library folders, standing in for musl's
// Alpine. Any part of them that needed glibc's loader, its name service plug-ins or another shared
// library at run time would fail here. The outside programs the daemon runs (ip, nsenter,
// iptables) are the host's, each started through its own private loader (install-host-tools). The
// registry is reached by a host name from the root's /etc/hosts, over TLS, so name lookup,
// certificate checks and layer unpacking run inside the static daemon too.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // A distribution's root is a mount of its own; containers need that for pivot_root.
    ASSERT_TRUE(files::MkdirAll(kRoot));
    ASSERT_EQ(mount(kRoot.c_str(), kRoot.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_TRUE(testing::MakeBusyboxRoot(kRoot));
    for (const char* d : {"/usr/local/bin", "/sbin", "/var/log", "/var/run", "/var/lib"}) {
      ASSERT_TRUE(files::MkdirAll(kRoot + d));
    }
    for (const char* prog : {"vesk", "veskd"}) {
      std::filesystem::copy_file(std::string(VESK_PAYLOAD_DIR) + "/" + prog,
                                 kRoot + "/usr/local/bin/" + prog);
      ASSERT_EQ(chmod((kRoot + "/usr/local/bin/" + prog).c_str(), 0755), 0);
    }
    ASSERT_TRUE(process::Output({VESK_INSTALL_HOST_TOOLS, kRoot}));
    ASSERT_TRUE(files::Write(kRoot + "/etc/group", "root:x:0:root\nvesk:x:4321:\n"));
    ASSERT_TRUE(files::Write(kRoot + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"));
    ASSERT_TRUE(files::Write(kRoot + "/etc/hosts", "127.0.0.1 localhost registry.test\n"));
    ASSERT_EQ(mount("proc", (kRoot + "/proc").c_str(), "proc", 0, nullptr), 0);
    ASSERT_EQ(mount("sysfs", (kRoot + "/sys").c_str(), "sysfs", 0, nullptr), 0);
    ASSERT_EQ(mount("/dev", (kRoot + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      (void)Run({"vesk", "down", "-name", "web"});  // a container left by a failed case
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
  }

  // argv run as root inside the root, with only the environment the distribution would give it.
  // The environment the distribution gives a program it starts as root, then argv.
  std::vector<std::string> Environment(std::vector<std::string> argv) const {
    std::vector<std::string> full = {
        "/bin/env", "-i", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
    full.insert(full.end(), env_.begin(), env_.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // argv run inside the root; chroot is enough for a client.
  std::vector<std::string> InRoot(std::vector<std::string> argv) const {
    auto full = Environment(std::move(argv));
    full.insert(full.begin(), {"chroot", kRoot});
    return full;
  }

  // The daemon needs the root to be the root of its mount namespace, as a distribution's is:
  // a container's mount namespace is copied from it, and entering one (exec) lands at the
  // namespace's root, which under a plain chroot would still be the host's.
  std::vector<std::string> AsRootOfItsNamespace(std::vector<std::string> argv) const {
    static constexpr const char* kPivot =
        R"(cd "$1" && shift && mkdir -p .old && pivot_root . .old && )"
        R"(exec /bin/busybox sh -c '/bin/busybox umount -l /.old && /bin/busybox rmdir /.old && exec "$@"' sh "$@")";
    auto full = Environment(std::move(argv));
    full.insert(full.begin(), {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                               "-c", kPivot, "sh", kRoot});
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
    const auto argv = AsRootOfItsNamespace({"/usr/local/bin/veskd", "up"});
    std::vector<char*> raw;
    for (const auto& a : argv)
      raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (kRoot + "/var/log/veskd.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&daemon_, argv[0].c_str(), &fa, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      if (testing::Exchange(kRoot + "/var/run/vesk.sock", "ping") == "pong") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A TLS registry on loopback holding the busybox test image, reached from the root as
  // registry.test, and the daemon started in the root pointed at it.
  void StartRegistryAndDaemon() {
    certs_ = testing::TestCerts::Make(tmp_.path());
    registry_ = std::make_unique<testing::TestRegistry>(tmp_.path(), certs_,
                                                        testing::TestRegistry::Options{});
    ASSERT_TRUE(registry_->Start());
    ASSERT_TRUE(registry_->Push(VESK_TEST_IMAGE, "vesk/busybox"));
    std::filesystem::copy_file(certs_.ca, kRoot + "/etc/registry-ca.crt");
    env_ = {"VESK_REGISTRY=registry.test:5000/vesk/", "VESK_REGISTRY_CA=/etc/registry-ca.crt",
            "VESK_DNS_UPSTREAM=127.0.0.1:9", "DOCKER_CONFIG=/root/no-docker-config"};
    ASSERT_TRUE(StartDaemon()) << DaemonOutput();
  }

  std::string DaemonOutput() const {
    return files::Read(kRoot + "/var/log/veskd.out").value_or("");
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_;
  std::unique_ptr<testing::TestRegistry> registry_;
  std::vector<std::string> env_;
  pid_t daemon_ = -1;
};

TEST_F(PayloadTest, RootHoldsNoCLibraryWhereProgramsLookForOne) {
  // The proof below is only as good as the root's lack of a dynamic loader and C library in the
  // places a program, the loader or a name service plug-in would search. The outside tools keep
  // theirs in a private folder that nothing else searches.
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().string().substr(kRoot.size());
    if (rel == "/proc" || rel == "/sys" || rel == "/dev" || rel == "/usr/libexec/host-tools") {
      it.disable_recursion_pending();
      continue;
    }
    EXPECT_EQ(rel.find(".so"), std::string::npos) << rel;
  }
  EXPECT_TRUE(files::Exists(kRoot + "/usr/libexec/host-tools/libc.so.6"));
  // A dynamically linked program would not even start here ("not found", status 127).
  auto ran = Run({"/usr/local/bin/vesk"});
  EXPECT_EQ(ran.err, "Usage: vesk <up|down|ps|logs|exec|volume|image>\n");
  EXPECT_EQ(ran.exit_code, 1);
}

TEST_F(PayloadTest, DaemonServesStatusListsAndPullsInsideTheRoot) {
  ASSERT_NO_FATAL_FAILURE(StartRegistryAndDaemon());
  EXPECT_EQ(DaemonOutput(), "veskd version " VESK_PROJECT_VERSION
                            "\nNetworks are ready\nVesk daemon starting...\nDaemon ready\n");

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
}

// The container init is the daemon program itself started again in new namespaces, so the static
// build has to carry that path too: clone3, the re-executed /proc/self/exe, pivot_root, and the
// commands run in the container's namespaces.
TEST_F(PayloadTest, ContainerStartsRunsCommandsAndStopsUnderTheStaticDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartRegistryAndDaemon());
  ASSERT_EQ(Run({"vesk", "image", "pull", "-name", "busybox"}).exit_code, 0);
  ASSERT_TRUE(files::Write(kRoot + "/var/lib/vesk/images/busybox/container_init.sh",
                           "#!/bin/sh\nexec \"$@\"\n", 0755));
  ASSERT_TRUE(files::MkdirAll(kRoot + "/root/project"));
  // httpd serves the container's /etc in the background. Process 1 of a PID namespace gets no
  // signal it has no handler for, so the command traps TERM.
  constexpr std::string_view kLoop =
      "httpd -p 80 -h /etc; trap 'exit 0' TERM; while :; do sleep 0.1; done";
  ASSERT_TRUE(files::Write(kRoot + "/root/project/VeskFile",
                           "USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\n"
                           "START_WITH [\"sh\", \"-c\", \"" +
                               std::string(kLoop) + "\"]\n"));
  auto up = Run({"/bin/sh", "-c", "cd /root/project && exec vesk up"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find(" started\n"), std::string::npos) << up.out;

  auto ps = Run({"vesk", "ps"});
  EXPECT_NE(ps.out.find(" web "), std::string::npos) << ps.out << ps.err;

  // The namespaces entered are the container's: its own process 1 and host name.
  auto exec = Run({"vesk", "exec", "-name", "web", "--", "cat", "/proc/1/cmdline"});
  EXPECT_EQ(exec.out, std::string("sh\0-c\0", 6) + std::string(kLoop) + std::string("\0\n", 2))
      << exec.err;
  EXPECT_EQ(exec.exit_code, 0);
  EXPECT_EQ(Run({"vesk", "exec", "-name", "web", "--", "hostname"}).out, "vesk\n");

  // The published port, through the forwarding rules the daemon installed with the root's
  // iptables, answers from the container's own files.
  auto page = process::Output({"busybox", "wget", "-qO-", "http://127.0.0.1:8080/passwd"});
  EXPECT_TRUE(page.value_or("").starts_with("root:x:0:0:root:/root:/bin/sh\n"))
      << page.value_or("");

  auto down = Run({"vesk", "down", "-name", "web"});
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(Run({"vesk", "ps"}).out, "No live containers.\n\n");
}

}  // namespace
}  // namespace vesk
