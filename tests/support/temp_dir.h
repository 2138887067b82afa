// A private directory under /tmp, removed with everything in it when the test ends. Kept short
// because Unix socket paths inside it must fit in sun_path.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vesk::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/vesk-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vesk::testing
