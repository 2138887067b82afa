// In-memory stand-ins for the desktop seams. Each records what it was asked, so tests can check
// the exact command lines, environments, flags and files, and replies from a script.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/host.h"
#include "desktop/winpath.h"

namespace vesk::desktop::testing {

/// A child as it was asked for, with the output file's path instead of the handle.
struct Asked {
  Child child;
  std::string file;  // path given to OpenAppend, for Streams::kFile
};

class FakeProcesses final : public Processes {
 public:
  struct FakeFile final : OutputFile {
    explicit FakeFile(std::string p) : path(std::move(p)) {}
    std::string path;
  };

  /// Answers Run; the default is a silent success.
  std::function<Result<Exited>(const Child&)> reply = [](const Child&) {
    return Result<Exited>(Exited{});
  };
  std::optional<Error> startError;
  std::optional<Error> openError;

  std::vector<Asked> runs;
  std::vector<Asked> starts;
  std::vector<std::string> opened;

  Result<Exited> Run(const Child& child) override {
    runs.push_back(Record(child));
    return reply(child);
  }
  Status Start(const Child& child) override {
    starts.push_back(Record(child));
    if (startError) return Fail(*startError);
    return {};
  }
  Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override {
    opened.push_back(path);
    if (openError) return Fail(*openError);
    return std::unique_ptr<OutputFile>(std::make_unique<FakeFile>(path));
  }

 private:
  static Asked Record(const Child& child) {
    Asked a{child, {}};
    if (const auto* f = dynamic_cast<const FakeFile*>(child.file)) a.file = f->path;
    a.child.file = nullptr;
    return a;
  }
};

class FakeEnvironment final : public Environment {
 public:
  std::vector<std::string> environ = {"PATH=C:\\Windows\\System32",
                                      "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local"};
  std::string temp = "C:\\Users\\u\\AppData\\Local\\Temp";
  std::string cwd = "C:\\proj";
  std::string exe = "C:\\Program Files\\Vesk\\vesk.exe";
  std::map<std::string, std::string> onPath;  // program name -> full path

  std::vector<std::string> Environ() override { return environ; }
  std::string Getenv(const std::string& name) override {
    for (const auto& e : environ) {
      const auto eq = e.find('=', 1);
      if (eq != std::string::npos && EqualFold(e.substr(0, eq), name)) return e.substr(eq + 1);
    }
    return {};
  }
  void Setenv(const std::string& name, const std::string& value) {
    std::erase_if(environ, [&](const std::string& e) {
      return EqualFold(e.substr(0, e.find('=', 1)), name);
    });
    environ.push_back(name + "=" + value);
  }
  std::string TempDir() override { return temp; }
  Result<std::string> WorkingDir() override { return cwd; }
  Result<std::string> Executable() override { return exe; }
  std::optional<std::string> LookPath(const std::string& file) override {
    const auto it = onPath.find(file);
    if (it == onPath.end()) return std::nullopt;
    return it->second;
  }
  Result<std::string> Abs(const std::string& path) override {
    if (!winpath::VolumeName(path).empty()) return winpath::Clean(path);
    return winpath::Join(cwd, path);
  }

 private:
  static bool EqualFold(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

class FakeRegistry final : public Registry {
 public:
  struct Write {
    std::string key, name;
    std::uint32_t value;
  };
  std::vector<Write> writes;
  std::optional<Error> error;

  Status SetUserDword(const std::string& key, const std::string& name,
                      std::uint32_t value) override {
    if (error) return Fail(*error);
    writes.push_back({key, name, value});
    return {};
  }
};

/// Seals by reversing the bytes behind a tag, so a test can tell sealed from plain text.
class FakeProtection final : public DataProtection {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> Unprotect(std::string_view sealed) override {
    if (!sealed.starts_with("sealed:")) return Fail(Error("the data is invalid"));
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
};

class FakeFileSystem final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::map<std::string, std::uint64_t> free;  // folder -> bytes available
  std::optional<Error> writeError;
  std::optional<Error> mkdirError;
  std::vector<std::string> asked;  // folders FreeBytes was asked about

  Status MkdirAll(const std::string& dir) override {
    if (mkdirError) return Fail(*mkdirError);
    for (std::string d = dir; dirs.insert(d).second;) {
      const std::string parent = winpath::Dir(d);
      if (parent == d) break;
      d = parent;
    }
    return {};
  }
  Status WriteFile(const std::string& path, std::string_view data) override {
    if (writeError) return Fail(*writeError);
    files[path] = std::string(data);
    return {};
  }
  Result<std::string> ReadFile(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return Fail(Errorf("open {}: The system cannot find the file", path));
    return it->second;
  }
  bool Exists(const std::string& path) override {
    return files.contains(path) || dirs.contains(path);
  }
  bool IsDir(const std::string& path) override { return dirs.contains(path); }
  Result<std::uint64_t> FreeBytes(const std::string& dir) override {
    asked.push_back(dir);
    const auto it = free.find(dir);
    if (it == free.end()) return Fail(Error("The device is not ready."));
    return it->second;
  }
};

/// Time moves only when the code under test sleeps.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> onSleep;

  std::chrono::steady_clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now += d;
    if (onSleep) onSleep();
  }
};

struct FakeHost {
  FakeProcesses processes;
  FakeEnvironment env;
  FakeRegistry registry;
  FakeProtection protection;
  FakeFileSystem files;
  FakeClock clock;
  Host host{processes, env, registry, protection, files, clock};
};

}  // namespace vesk::desktop::testing
