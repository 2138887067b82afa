// Debian's docker-registry (the distribution registry) on a loopback port of the test's own
// network namespace, over TLS from the test CA, optionally behind htpasswd Basic authentication.
// Images made by scripts/make-test-image are pushed with scripts/push-test-image.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/registry.h"
#include "image/tls_certs.h"
#include "util/files.h"
#include "util/process.h"

// posix_spawnp takes environ, so the registry runs with the test's environment.
extern char** environ;

namespace vesk::testing {

inline const std::string kScripts = std::string(VESK_SOURCE_DIR) + "/scripts";

// Owns the spawned registry process. Copying is deleted because each copy's destructor would kill
// and reap the same pid.
class TestRegistry {
 public:
  struct Options {
    int port = 5000;
    std::string user;  // with a password: htpasswd Basic authentication
    std::string password;
  };

  TestRegistry(const std::string& dir, const TestCerts& certs, Options opts)
      : dir_(dir), certs_(certs), opts_(std::move(opts)) {}
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;
  // SIGKILL followed by waitpid reaps the child; pid_ stays -1 when Start never spawned, and then
  // nothing is signalled.
  ~TestRegistry() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(opts_.port); }

  /// Starts the registry and waits until it answers; false when it never does.
  bool Start() {
    // Authentication is turned on only by a non-empty user. htpasswd -Bbn prints a bcrypt entry
    // for the user and password on stdout, which is written to a file named in the auth block.
    std::string auth;
    if (!opts_.user.empty()) {
      auto entry = process::Output({"htpasswd", "-Bbn", opts_.user, opts_.password});
      if (!entry || !files::Write(dir_ + "/htpasswd", *entry)) return false;
      auth = "auth: {htpasswd: {realm: vesk-test, path: " + dir_ + "/htpasswd}}\n";
    }
    // A YAML config in flow style: storage under dir_/data, listening on host(), with TLS from the
    // test certificate and key.
    const std::string config =
        "version: 0.1\nlog: {level: error}\n"
        "storage: {filesystem: {rootdirectory: " +
        dir_ +
        "/data}}\n"
        "http: {addr: '" +
        host() + "', tls: {certificate: " + certs_.cert + ", key: " + certs_.key + "}}\n" + auth;
    if (!files::Write(dir_ + "/config.yml", config)) return false;
    const std::string cfg = dir_ + "/config.yml";
    const std::string log = dir_ + "/registry.log";
    char* argv[] = {const_cast<char*>("docker-registry"), const_cast<char*>("serve"),
                    const_cast<char*>(cfg.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncates registry.log onto the child's stdout, then dup2 sends stderr to the same file.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, "docker-registry", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Polls up to 1000 times, 10 ms apart, so Start gives up after about ten seconds plus probe
    // time. The process then keeps running until the destructor kills it.
    for (int i = 0; i < 1000; ++i) {
      if (api::ProbeRegistry(host(), certs_.ca)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Pushes an image directory of scripts/make-test-image as repository:tag.
  bool Push(const std::string& image_dir, const std::string& repository,
            const std::string& tag = "1.0") {
    // Empty for an open registry; otherwise "user:password".
    std::string user = opts_.user.empty() ? "" : opts_.user + ":" + opts_.password;
    process::Command cmd;
    // Running through env sets PUSH_CACERT and PUSH_USER for the script only.
    cmd.argv = {"env",
                "PUSH_CACERT=" + certs_.ca,
                "PUSH_USER=" + user,
                kScripts + "/push-test-image",
                image_dir,
                host(),
                repository,
                tag};
    auto done = process::Run(cmd);
    // True only when the command ran and its result reports ok().
    return done && done->ok();
  }

 private:
  std::string dir_;
  TestCerts certs_;
  Options opts_;
  pid_t pid_ = -1;
};

}  // namespace vesk::testing
