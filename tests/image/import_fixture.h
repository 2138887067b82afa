// The fixture of the import and push suites: veskd in the sandbox with the local TLS registry,
// which holds team/app:v2 (two layers: absolute and climbing links, a hard link across layers,
// whiteouts, an opaque directory, a set-user-ID file, owners, and a configuration with Env,
// WorkingDir, Cmd, User, ExposedPorts, Labels, Healthcheck and StopSignal).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "api/tar_builder.h"
#include "image/fake_image.h"
#include "image/test_registry.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/files.h"

namespace vesk {

using testing::kVesk;
using testing::RunProgram;
using testing::TarBuilder;

// The store directory that Store lists and the import tests inspect.
inline constexpr const char* kImages = "/var/lib/vesk/images";

// Returns the combined output, or "ERR " plus the failure message, so a failure shows up inside a
// string comparison instead of stopping the test.
inline std::string Shell(std::vector<std::string> argv) {
  auto done = process::CombinedOutput(std::move(argv));
  return done ? *done : "ERR " + done.error().message();
}

// Owners, modes, link counts and link targets of every entry: what two imports must share.
inline std::string Tree(const std::string& root) {
  // root is passed as $1, with "-" as $0, so it never becomes part of the script text. Each line
  // holds the path, mode string, numeric owner:group, link count and link target. The lines are
  // sorted so directory order does not matter.
  return Shell(
      {"sh", "-c", "cd \"$1\" && find . -printf '%p %M %U:%G %n %l\\n' | sort", "-", root});
}

// The listing of the store: no staging directory or lock may stay after a failure.
inline std::string Store() {
  // ls -A includes dot entries, so an empty store gives "" and a leftover lock or staging
  // directory shows.
  return Shell({"ls", "-A", kImages});
}

class ImportTest : public ::testing::Test {
 protected:
  // The registry is started and the images pushed before the environment is set and
  // daemon_.Start() runs. Outside the sandbox, the fixture stops at the first assertion.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    certs_ = testing::TestCerts::Make(tmp_.path());
    registry_ = std::make_unique<testing::TestRegistry>(tmp_.path(), certs_,
                                                        testing::TestRegistry::Options{});
    ASSERT_TRUE(registry_->Start());
    ASSERT_TRUE(PushApp());
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("VESK_REGISTRY", "127.0.0.1:5000/vesk/", 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
  }

  // team/app:v2, two layers, written as scripts/push-test-image expects it.
  bool PushApp() {
    auto busybox = files::Read(testing::kBusybox);
    if (!busybox) return false;
    TarBuilder base;
    // The base layer holds busybox with absolute applet links to /bin/busybox, a character device
    // (tar type '3'), opq/old for the top layer's opaque marker to hide, and /tmp with the sticky
    // bit.
    base.Dir("bin")
        .Dir("etc")
        .Dir("proc")
        .Dir("sys")
        .Dir("dev")
        .Dir("tmp", 01777)
        .Dir("usr/bin")
        .File("bin/busybox", *busybox, 0755)
        .File("etc/motd", "from the base layer\n")
        .File("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
        .File("usr/share/zoneinfo/UTC", "TZif")
        .File("opq/old", "hidden later")
        .Add("dev/console", '3', "");
    for (const char* applet : {"sh", "httpd", "cat", "sleep", "ls", "pwd", "env", "id"}) {
      base.Symlink(std::string("bin/") + applet, "/bin/busybox");
    }
    base.Symlink("usr/bin/env", "/bin/busybox");
    TarBuilder top;
    // etc/.wh.motd deletes etc/motd. The opaque marker hides opq/old but keeps opq/new.
    // bin/busybox2 hard-links to a file in the other layer. etc/localtime climbs four levels from
    // etc, past the root. The import test expects /www/index.html, inside the Owner(33, 33)
    // stretch, to be owned by 33.
    top.File("etc/.wh.motd", "")
        .File("usr/bin/su", "not really su", 04755)
        .Hardlink("bin/busybox2", "bin/busybox")
        .Symlink("etc/localtime", "../../../../usr/share/zoneinfo/UTC")
        .File("opq/.wh..wh..opq", "")
        .File("opq/new", "visible")
        .Owner(33, 33)
        .Dir("www", 0755)
        .File("www/index.html", "hello from import\n")
        .Dir("other", 0755)
        .File("other/index.html", "hello from the project command\n")
        .Owner(0, 0);

    const std::string dir = tmp_.Join("app-image");
    if (!files::MkdirAll(dir + "/blobs")) return false;
    std::string descs, diff_ids;
    // Each layer is stored under the hex of its gzip digest, and the manifest lists those
    // compressed digests. The diff_ids in the config are the digests of the uncompressed tars.
    for (const std::string& tar : {base.Build(), top.Build()}) {
      const std::string gz = testing::Compress(tar, "gzip");
      const std::string digest = testing::Sha256(gz);
      if (!files::Write(dir + "/blobs/" + digest.substr(7), gz)) return false;
      descs += fmt::format(
          R"({}{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}","size":{}}})",
          descs.empty() ? "" : ",", digest, gz.size());
      diff_ids += fmt::format(R"({}"{}")", diff_ids.empty() ? "" : ",", testing::Sha256(tar));
    }
    // The Healthcheck Interval is in nanoseconds, so 5000000000 is 5 s.
    const std::string config = fmt::format(
        R"({{"architecture":"amd64","os":"linux","config":{{"Env":["PATH=/usr/local/bin:/usr/bin:/bin","GREETING=hello"],"WorkingDir":"/www","Cmd":["httpd","-f","-p","80"],"User":"0:0","ExposedPorts":{{"80/tcp":{{}}}},"Labels":{{"org.example.team":"web"}},"Healthcheck":{{"Test":["CMD-SHELL","true"],"Interval":5000000000}},"StopSignal":"SIGQUIT"}},"rootfs":{{"type":"layers","diff_ids":[{}]}}}})",
        diff_ids);
    const std::string cdigest = testing::Sha256(config);
    if (!files::Write(dir + "/blobs/" + cdigest.substr(7), config)) return false;
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{}]}})",
        cdigest, config.size(), descs);
    if (!files::Write(dir + "/manifest.json", manifest)) return false;
    // Also where a pull looks for the image app.
    return registry_->Push(dir, "team/app", "v2") && registry_->Push(dir, "vesk/app", "1.0");
  }

  // skopeo's copy of the registry image into dest ("docker-archive:/x.tar", "oci:/dir", ...).
  std::string Skopeo(const std::string& dest, std::vector<std::string> extra = {}) {
    // The CA is copied as ca.crt into a directory of its own because --src-cert-dir takes a
    // directory. TMPDIR keeps skopeo's scratch files inside tmp_.
    const std::string certs = tmp_.Join("skopeo-certs");
    EXPECT_TRUE(files::MkdirAll(certs));
    EXPECT_TRUE(files::Write(certs + "/ca.crt", files::Read(certs_.ca).value()));
    process::Command cmd;
    cmd.argv = {"env",     "TMPDIR=" + tmp_.path(), "skopeo", "--insecure-policy", "copy",
                "--quiet", "--src-cert-dir",        certs};
    // The extra options go before the source and destination arguments.
    cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
    cmd.argv.push_back("docker://" + registry_->host() + "/team/app:v2");
    cmd.argv.push_back(dest);
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = std::chrono::seconds(60);
    auto done = process::Run(cmd);
    // Returns "" on success; otherwise the run error or skopeo's combined output, so
    // ASSERT_EQ(..., "") prints the reason.
    return !done ? done.error().message() : done->ok() ? "" : done->out;
  }

  static process::Completed Vesk(std::vector<std::string> args) {
    return RunProgram(kVesk, std::move(args));
  }

  // team/conf:v1, one layer with its own accounts and a configuration with User, StopSignal
  // and Healthcheck (the check passes once the command has written /tmp/ready).
  bool PushConfigured() {
    auto busybox = files::Read(testing::kBusybox);
    if (!busybox) return false;
    TarBuilder layer;
    layer.Dir("bin").Dir("etc").Dir("proc").Dir("sys").Dir("dev").Dir("tmp", 01777);
    // /etc/group makes app a member of extra (2000) besides its own group 1000; the tests read
    // this back as the supplementary groups.
    layer.File("bin/busybox", *busybox, 0755)
        .File("etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000:app:/home/app:/bin/sh\n")
        .File("etc/group", "root:x:0:\napp:x:1000:\nextra:x:2000:other,app\n");
    for (const char* applet : {"sh", "cat", "sleep", "id", "touch", "test", "true", "false"})
      layer.Symlink(std::string("bin/") + applet, "/bin/busybox");
    const std::string tar = layer.Build();
    const std::string gz = testing::Compress(tar, "gzip");
    const std::string digest = testing::Sha256(gz);
    const std::string dir = tmp_.Join("conf-image");
    if (!files::MkdirAll(dir + "/blobs")) return false;
    if (!files::Write(dir + "/blobs/" + digest.substr(7), gz)) return false;
    // The command exits 7 on SIGQUIT and ignores SIGTERM, so only the image's stop signal ends it
    // quickly. The Interval is 100 ms in nanoseconds, and the check passes once /tmp/ready exists.
    const std::string config = fmt::format(
        R"({{"architecture":"amd64","os":"linux","config":{{"User":"app","StopSignal":"SIGQUIT",)"
        R"("Healthcheck":{{"Test":["CMD-SHELL","test -e /tmp/ready"],"Interval":100000000,"Retries":2}},)"
        R"("Cmd":["sh","-c","trap 'exit 7' QUIT; trap '' TERM; touch /tmp/ready; while :; do sleep 0.1; done"]}},)"
        R"("rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
        testing::Sha256(tar));
    const std::string cdigest = testing::Sha256(config);
    if (!files::Write(dir + "/blobs/" + cdigest.substr(7), config)) return false;
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}","size":{}}}]}})",
        cdigest, config.size(), digest, gz.size());
    if (!files::Write(dir + "/manifest.json", manifest)) return false;
    return registry_->Push(dir, "team/conf", "v1");
  }

  // The client for at most 10 s: a request that hangs is a failure, not a hung test.
  static process::Completed VeskWithin10s(std::vector<std::string> args) {
    process::Command cmd;
    cmd.argv = {kVesk};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = std::chrono::seconds(10);
    auto done = process::Run(cmd);
    // On a run error such as the timeout, exit_code is -1 and err holds the message, so an
    // exit-code assertion fails instead of the test hanging.
    if (done) return *done;
    process::Completed failed;
    failed.exit_code = -1;
    failed.err = done.error().message();
    return failed;
  }

  // Members are destroyed in reverse order: the daemon stops first, then the registry, and tmp_
  // goes last, after everything that keeps files in it.
  testing::TempDir tmp_;
  testing::TestCerts certs_;
  std::unique_ptr<testing::TestRegistry> registry_;
  testing::VeskdProcess daemon_;
};

}  // namespace vesk
