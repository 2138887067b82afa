/*
 * Finds the current directory. It prefers an absolute $PWD when that names the same device and
 * inode as ".", and otherwise asks getcwd.
 */
#include "client/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vesk::client {

Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return Fail(SysError("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return pwd;
  }
  // getcwd fails with ERANGE when the buffer is short, so the buffer doubles from 4096 and the
  // call is retried; EINTR also retries.
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
    } else if (errno != EINTR) {
      return Fail(SysError("getwd", "", errno));
    }
  }
}

}  // namespace vesk::client
