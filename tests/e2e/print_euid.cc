// Prints the effective user ID it runs with: installed set-user-ID root, it shows whether the
// kernel honoured the bit. `print-euid -as UID PROGRAM` first drops to that user and group (no
// supplementary groups) and runs PROGRAM, as an unprivileged user would. Linked statically, so it
// runs in a busybox root as on the host.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "-as") == 0) {
    const auto id = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      std::perror("drop privileges");
      return 125;
    }
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 126;
  }
  std::printf("euid %u\n", static_cast<unsigned>(geteuid()));
  return 0;
}
