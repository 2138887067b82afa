#include "container/init.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/files.h"

extern char** environ;

namespace vesk::container {
namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Ends the process with the system error's text when a step failed.
void must(bool ok) {
  if (!ok) Die(ErrnoText(errno));
}

void must(const Status& s) {
  if (!s) Die(s.error().message());
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool Exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool IsInitProcess() {
  return Env(kInitMarker) == "1";
}

void ContainerInit(int argc, char** argv) {
  const std::string rootfs = Env("VESK_ROOTFS");
  const std::string workdir = Env("VESK_WORKDIR");
  const std::string project_env = Env("_VESK_ENV");
  if (rootfs.empty()) Die("no rootfs");

  (void)!sethostname("vesk", 4);  // a container without its host name still runs
  // Nothing mounted from here on may propagate back to the host.
  must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  must(mount(rootfs.c_str(), rootfs.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0);
  const std::string old_root = rootfs + "/.pivot_root";
  must(files::MkdirAll(old_root, 0700));
  must(syscall(SYS_pivot_root, rootfs.c_str(), old_root.c_str()) == 0);
  must(chdir("/") == 0);
  must(umount2("/.pivot_root", MNT_DETACH) == 0);
  IgnoreError(files::RemoveAll("/.pivot_root"),
              "an empty leftover directory in the container's root harms nothing");
  must(mount("proc", "/proc", "proc", 0, nullptr) == 0);
  if (!workdir.empty()) (void)!chdir(workdir.c_str());  // stays in "/" when it is missing

  std::vector<std::string> env;
  if (!project_env.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = project_env.find('\n', start);
      env.push_back(project_env.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
  }
  env.emplace_back(kInitPath);
  auto envp = CStrings(env);

  const char* script = Exists("/container_init.sh") ? "/container_init.sh"
                       : Exists("/entrypoint.sh")   ? "/entrypoint.sh"
                                                    : nullptr;
  if (script == nullptr) {
    char* sh_argv[] = {const_cast<char*>("/bin/sh"), nullptr};
    execve("/bin/sh", sh_argv, envp.data());
    must(false);
  }
  (void)chmod(script, 0755);
  std::vector<std::string> args{script};
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  auto argvp = CStrings(args);
  execve(script, argvp.data(), envp.data());
  must(false);
  Die("exec failed");
}

}  // namespace vesk::container
