#include "container/init.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "container/init_child.h"

extern char** environ;

namespace vesk::container {
namespace {

// Writes what, then subject and ": " when there is a subject, then the text of err when it is not
// 0, as one line to standard error, and ends the process with status 2. The line is built on the
// stack (the steps may not allocate), out of line so that its buffer takes stack only when a step
// has failed. Neither this nor anything the clone runs is declared [[noreturn]], nor ends in a
// call to such a function: AddressSanitizer precedes those calls with a check of the thread's
// stack, which the clone's own stack fails with a warning written into the container's output.
__attribute__((noinline)) void Die(const char* what, const char* subject, int err) {
  char line[PATH_MAX + 256];
  std::size_t len = 0;
  const auto put = [&](const char* text) {
    while (*text != '\0' && len < sizeof line - 2)
      line[len++] = *text++;
  };
  put(what);
  if (subject != nullptr) {
    put(subject);
    put(": ");
  }
  if (err != 0) len += ErrnoTextInto(err, line + len, sizeof line - 1 - len);
  line[len++] = '\n';
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = write(STDERR_FILENO, line + done, len - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  syscall(SYS_exit_group, 2);
}

// Ends the process with the system error's text when a step failed.
void must(bool ok) {
  if (!ok) Die("", nullptr, errno);
}

// Creates path and its missing parents, as files::MkdirAll does; path is a writable copy that is
// cut at a slash while its parent is made, then restored.
void MakeDirs(char* path, std::size_t len) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    Die("mkdir ", path, ENOTDIR);
  }
  std::size_t slash = len;
  while (slash > 0 && path[slash - 1] != '/')
    --slash;
  if (slash > 1) {  // a parent other than "/"
    path[slash - 1] = '\0';
    MakeDirs(path, slash - 1);
    path[slash - 1] = '/';
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) Die("mkdir ", path, errno);
}

// Removes name below the directory parent and everything in it, as far as it can; deeper than
// this the rest stays (the caller ignores a failed removal anyway).
constexpr int kRemoveDepth = 16;

bool RemoveTree(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
  if ((errno != ENOTEMPTY && errno != EEXIST) || depth == kRemoveDepth) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries shift under a reader that removes them: read from the start again until a pass
  // removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    alignas(dirent64) char buf[1024];
    for (ssize_t n; (n = getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        if (RemoveTree(fd, entry->d_name, depth + 1)) removed = true;
      }
    }
  }
  close(fd);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

bool Exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The C array of first (when given) and rest; execve does not write through it.
std::vector<char*> Pointers(const char* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first));
  for (const auto& s : rest)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

constexpr const char* kInitScript = "/container_init.sh";
constexpr const char* kEntryScript = "/entrypoint.sh";

}  // namespace

std::vector<std::string> ScriptEnvironment(const std::string& project_env,
                                           const std::vector<std::string>& own_env) {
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
    env = own_env;
  }
  env.emplace_back(kInitPath);
  return env;
}

std::string UserText(const InitPlan& plan) {
  std::string text = std::to_string(plan.uid) + ":" + std::to_string(plan.gid);
  for (std::size_t i = 0; i < plan.groups.size(); ++i)
    text += (i == 0 ? ":" : ",") + std::to_string(plan.groups[i]);
  return text;
}

bool ParseUserText(const std::string& text, InitPlan& plan) {
  std::vector<unsigned> numbers;
  std::size_t fields = 1;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (end == p || errno != 0 || n > UINT_MAX) return false;
    numbers.push_back(static_cast<unsigned>(n));
    p = end;
    if (*p == '\0') break;
    if (*p == ':') {
      ++fields;
    } else if (*p != ',' || fields < 3) {
      return false;
    }
    ++p;
    if (*p == '\0') return false;
  }
  if (numbers.size() < 2 || fields > 3 || (fields == 2 && numbers.size() != 2)) return false;
  plan.set_user = true;
  plan.uid = numbers[0];
  plan.gid = numbers[1];
  plan.groups.assign(numbers.begin() + 2, numbers.end());
  return true;
}

bool IsInitProcess() {
  return Env(kInitMarker) == "1";
}

void ContainerInit(int argc, char** argv) {
  InitPlan plan;
  plan.rootfs = Env("VESK_ROOTFS");
  plan.workdir = Env("VESK_WORKDIR");
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e)
    own.emplace_back(*e);
  plan.env = ScriptEnvironment(Env("_VESK_ENV"), own);
  plan.script_as_child = Env(kInitChildMarker) == "1";
  if (const std::string user = Env(kInitUser); !user.empty() && !ParseUserText(user, plan)) {
    Die("invalid ", kInitUser, EINVAL);
  }
  plan.run_command = Env(kRunCommandMarker) == "1";
  if (plan.run_command) {
    plan.env.pop_back();  // a build step's environment is its own, PATH included
    plan.run_uid = std::atoi(Env("VESK_UID").c_str());
    plan.run_gid = std::atoi(Env("VESK_GID").c_str());
  }
  for (int i = 1; i < argc; ++i)
    plan.command.emplace_back(argv[i]);
  const PreparedInit init(std::move(plan));
  init.Run();
  _exit(2);  // not reached: Run ends the process
}

PreparedInit::PreparedInit(InitPlan plan)
    : plan_(std::move(plan)),
      old_root_(plan_.rootfs + "/.pivot_root"),
      envp_(Pointers(nullptr, plan_.env)),
      init_argv_(Pointers(kInitScript, plan_.command)),
      entry_argv_(Pointers(kEntryScript, plan_.command)) {}

void PreparedInit::Run() const noexcept {
  if (plan_.rootfs.empty()) Die("no rootfs", nullptr, 0);
  const char* rootfs = plan_.rootfs.c_str();

  (void)!sethostname("vesk", 4);  // a container without its host name still runs
  // Nothing mounted from here on may propagate back to the host.
  must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  must(mount(rootfs, rootfs, nullptr, MS_BIND | MS_REC, nullptr) == 0);
  char old_root[PATH_MAX];
  if (old_root_.size() >= sizeof old_root) {
    Die("mkdir ", old_root_.c_str(), ENAMETOOLONG);
  }
  std::memcpy(old_root, old_root_.c_str(), old_root_.size() + 1);
  MakeDirs(old_root, old_root_.size());
  must(syscall(SYS_pivot_root, rootfs, old_root_.c_str()) == 0);
  must(chdir("/") == 0);
  must(umount2("/.pivot_root", MNT_DETACH) == 0);
  (void)RemoveTree(AT_FDCWD, "/.pivot_root", 0);  // an empty leftover directory harms nothing
  must(mount("proc", "/proc", "proc", 0, nullptr) == 0);
  if (!plan_.workdir.empty()) (void)!chdir(plan_.workdir.c_str());  // stays in "/" when missing
  // From here on in the child only, when process 1 stays the init.
  if (plan_.script_as_child && BecomeInitOfChild() < 0) Die("fork", nullptr, errno);

  if (plan_.run_command) {
    if (plan_.run_gid >= 0) {
      must(setgroups(0, nullptr) == 0);
      must(setgid(static_cast<gid_t>(plan_.run_gid)) == 0);
    }
    if (plan_.run_uid >= 0) must(setuid(static_cast<uid_t>(plan_.run_uid)) == 0);
    // entry_argv_ holds the command after the script's name.
    execve(entry_argv_[1], entry_argv_.data() + 1, envp_.data());
    Die("exec ", entry_argv_[1], errno);
  }
  char* const* argv = Exists(kInitScript)    ? init_argv_.data()
                      : Exists(kEntryScript) ? entry_argv_.data()
                                             : nullptr;
  if (argv != nullptr) (void)chmod(argv[0], 0755);
  // Through the system calls themselves: the C library's wrappers would ask every thread of the
  // daemon, whose memory this clone shares, to change its credentials too.
  if (plan_.set_user) {
    if (syscall(SYS_setgroups, plan_.groups.size(), plan_.groups.data()) != 0) {
      Die("setgroups", nullptr, errno);
    }
    if (syscall(SYS_setresgid, plan_.gid, plan_.gid, plan_.gid) != 0) Die("setgid", nullptr, errno);
    if (syscall(SYS_setresuid, plan_.uid, plan_.uid, plan_.uid) != 0) Die("setuid", nullptr, errno);
  }
  if (argv == nullptr) {
    char* sh_argv[] = {const_cast<char*>("/bin/sh"), nullptr};
    execve("/bin/sh", sh_argv, envp_.data());
  } else {
    execve(argv[0], argv, envp_.data());
  }
  must(false);
}

}  // namespace vesk::container
