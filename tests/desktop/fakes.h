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
  // Copy of the request whose file pointer Record has set to null; the output file is identified
  // by the file field instead.
  Child child;
  std::string file;  // path given to OpenAppend, for Streams::kFile
};

// Each call is recorded before any scripted failure is returned, so a test sees the attempt even
// when it fails.
class FakeProcesses final : public Processes {
 public:
  // Carries only its path, so Record can turn a child's file pointer back into the name it was
  // opened with.
  struct FakeFile final : OutputFile {
    explicit FakeFile(std::string p) : path(std::move(p)) {}
    std::string path;
  };

  /// Answers Run; the default is a silent success.
  std::function<Result<Exited>(const Child&)> reply = [](const Child&) {
    // A default-constructed Exited; tests replace reply to give other results per child.
    return Result<Exited>(Exited{});
  };
  // When set, Start still records the child in starts, then fails with this error.
  std::optional<Error> startError;
  // When set, OpenAppend still records the path in opened, then fails.
  std::optional<Error> openError;

  // runs, starts and opened each keep calls in the order they were made.
  std::vector<Asked> runs;
  std::vector<Asked> starts;
  std::vector<std::string> opened;

  // The child is recorded before reply runs, so the call stays visible even if the reply is a
  // failure.
  Result<Exited> Run(const Child& child) override {
    runs.push_back(Record(child));
    return reply(child);
  }
  Status Start(const Child& child) override {
    starts.push_back(Record(child));
    if (startError) return Fail(*startError);
    return {};
  }
  // The returned FakeFile holds the path, which Record reads back when a child names this file.
  Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override {
    opened.push_back(path);
    if (openError) return Fail(*openError);
    return std::unique_ptr<OutputFile>(std::make_unique<FakeFile>(path));
  }

 private:
  // A null file pointer, or one that is not a FakeFile, leaves file empty, because dynamic_cast of
  // null yields null.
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
  bool elevated = false;

  std::vector<std::string> Environ() override { return environ; }
  // The '=' search starts at index 1, so a leading '=' belongs to the name: for "=C:=C:\proj" the
  // name is "=C:". The first match wins. A missing name returns an empty string, the same as an
  // empty value.
  std::string Getenv(const std::string& name) override {
    for (const auto& e : environ) {
      const auto eq = e.find('=', 1);
      if (eq != std::string::npos && EqualFold(e.substr(0, eq), name)) return e.substr(eq + 1);
    }
    return {};
  }
  // Every entry whose name matches without regard to case is removed first, so the new value is
  // appended once and is the only one. An entry with no '=' is compared whole.
  void Setenv(const std::string& name, const std::string& value) {
    std::erase_if(environ, [&](const std::string& e) {
      return EqualFold(e.substr(0, e.find('=', 1)), name);
    });
    environ.push_back(name + "=" + value);
  }
  std::string TempDir() override { return temp; }
  Result<std::string> WorkingDir() override { return cwd; }
  Result<std::string> Executable() override { return exe; }
  // Matches the key exactly and is case-sensitive, unlike Getenv.
  std::optional<std::string> LookPath(const std::string& file) override {
    const auto it = onPath.find(file);
    if (it == onPath.end()) return std::nullopt;
    return it->second;
  }
  // A path with a volume name is only cleaned. Anything else is joined onto cwd, so with the
  // defaults "src" becomes "C:\proj\src".
  Result<std::string> Abs(const std::string& path) override {
    if (!winpath::VolumeName(path).empty()) return winpath::Clean(path);
    return winpath::Join(cwd, path);
  }
  bool Elevated() override { return elevated; }

 private:
  // Folds one byte at a time. The unsigned char cast keeps std::tolower defined for bytes above
  // 0x7F, which are left unfolded under the default C locale.
  static bool EqualFold(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

// DWORD writes are logged in order, while strings go to a map that SetUserString writes and
// GetUserString reads, so a round trip shows. Each operation has its own error switch, and
// broadcasts only counts.
class FakeRegistry final : public Registry {
 public:
  struct Write {
    std::string key, name;
    std::uint32_t value;
  };
  std::vector<Write> writes;
  // Affects only SetUserDword. A write that fails is not added to writes.
  std::optional<Error> error;
  std::map<std::pair<std::string, std::string>, RegString> strings;  // (key, name) -> value
  std::optional<Error> readError, writeStringError;
  int broadcasts = 0;

  Status SetUserDword(const std::string& key, const std::string& name,
                      std::uint32_t value) override {
    if (error) return Fail(*error);
    writes.push_back({key, name, value});
    return {};
  }
  Result<std::optional<RegString>> GetUserString(const std::string& key,
                                                 const std::string& name) override {
    if (readError) return Fail(*readError);
    const auto it = strings.find({key, name});
    // A missing value is a success holding an empty optional, distinct from readError.
    if (it == strings.end()) return std::optional<RegString>();
    return std::optional<RegString>(it->second);
  }
  Status SetUserString(const std::string& key, const std::string& name,
                       const RegString& value) override {
    if (writeStringError) return Fail(*writeStringError);
    strings[{key, name}] = value;
    return {};
  }
  Status BroadcastEnvironment() override {
    ++broadcasts;
    return {};
  }
};

/// Seals by reversing the bytes behind a tag, so a test can tell sealed from plain text.
class FakeProtection final : public DataProtection {
 public:
  // For example, "ab" seals to "sealed:ba".
  Result<std::string> Protect(std::string_view plain) override {
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> Unprotect(std::string_view sealed) override {
    if (!sealed.starts_with("sealed:")) return Fail(Error("the data is invalid"));
    // 7 is the length of "sealed:".
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
};

// Paths are compared as exact strings, with no case folding or cleaning, so tests must use the
// same spelling the code under test builds.
class FakeFileSystem final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  // FreeBytes fails with "The device is not ready." for any folder not listed here.
  std::map<std::string, std::uint64_t> free;  // folder -> bytes available
  std::optional<Error> writeError;
  std::optional<Error> mkdirError;
  std::vector<std::string> asked;  // folders FreeBytes was asked about
  std::optional<Error> removeError;
  std::set<std::string> removeFailing;  // paths that cannot be removed
  std::set<std::string> writeFailing;   // paths that cannot be written

  /// A file that writes straight into the map, so a half-written file shows.
  class Stream final : public StreamFile {
   public:
    // Reads come from the contents copied when the stream was made, and writes append straight to
    // the map. A write therefore never shows in this stream's own reads.
    Stream(FakeFileSystem& fs, std::string path, std::string data)
        : fs_(fs), path_(std::move(path)), data_(std::move(data)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
      // pos_ only grows by at most what remains, so the subtraction never underflows, and at the
      // end the read returns 0.
      const std::size_t n = std::min(buf.size(), data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    // writeError is checked on every call, so a test can set it after Create to fail partway;
    // earlier appends stay in the map.
    Status Write(std::string_view data) override {
      if (fs_.writeError) return Fail(*fs_.writeError);
      fs_.files[path_].append(data);
      return {};
    }
    // Nothing to flush: each Write has already landed in files.
    Status Close() override { return {}; }

   private:
    FakeFileSystem& fs_;
    std::string path_, data_;
    std::size_t pos_ = 0;
  };

  // Inserts the folder and then each parent until an insert finds one already present or Dir
  // returns its input. "C:\a\b" adds "C:\a\b", "C:\a" and "C:\", and stops because Dir("C:\") is
  // "C:\". The given spelling is stored uncleaned.
  Status MkdirAll(const std::string& dir) override {
    if (mkdirError) return Fail(*mkdirError);
    for (std::string d = dir; dirs.insert(d).second;) {
      const std::string parent = winpath::Dir(d);
      if (parent == d) break;
      d = parent;
    }
    return {};
  }
  // The parent folder need not exist. writeError takes precedence over writeFailing.
  Status WriteFile(const std::string& path, std::string_view data) override {
    if (writeError) return Fail(*writeError);
    if (writeFailing.contains(path)) return Fail(Errorf("open {}: Access is denied.", path));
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
  // Every query is logged in asked, including those that fail.
  Result<std::uint64_t> FreeBytes(const std::string& dir) override {
    asked.push_back(dir);
    const auto it = free.find(dir);
    if (it == free.end()) return Fail(Error("The device is not ready."));
    return it->second;
  }
  // Lists sorted, unique direct children, each with the folder and one separator cut off, so
  // "C:\a\x.txt" lists as "x.txt" under "C:\a".
  Result<std::vector<std::string>> ReadDir(const std::string& dir) override {
    if (!dirs.contains(dir)) return Fail(Errorf("open {}: The system cannot find the path", dir));
    std::set<std::string> names;
    for (const auto& [path, data] : files)
      if (winpath::Dir(path) == dir) names.insert(path.substr(dir.size() + 1));
    for (const auto& d : dirs)
      if (d != dir && winpath::Dir(d) == dir) names.insert(d.substr(dir.size() + 1));
    return std::vector<std::string>(names.begin(), names.end());
  }
  Status Remove(const std::string& path) override {
    if (removeError) return Fail(*removeError);
    if (removeFailing.contains(path)) return Fail(Errorf("remove {}: Access is denied.", path));
    // A path that is a file is removed here. A folder is removed only when it lists no children.
    if (files.erase(path) > 0) return {};
    if (dirs.contains(path)) {
      auto inside = ReadDir(path);
      if (inside && !inside->empty())
        return Fail(Errorf("remove {}: The directory is not empty.", path));
      dirs.erase(path);
      return {};
    }
    return Fail(Errorf("remove {}: The system cannot find the file specified.", path));
  }
  // Succeeds even when nothing matches.
  Status RemoveAll(const std::string& path) override {
    if (removeError) return Fail(*removeError);
    if (removeFailing.contains(path)) return Fail(Errorf("remove {}: Access is denied.", path));
    // The trailing separator keeps "C:\a" from also removing "C:\ab".
    const std::string prefix = path + "\\";
    std::erase_if(files,
                  [&](const auto& f) { return f.first == path || f.first.starts_with(prefix); });
    std::erase_if(dirs, [&](const auto& d) { return d == path || d.starts_with(prefix); });
    return {};
  }
  // Handles files only, and the destination is overwritten if present.
  Status Rename(const std::string& from, const std::string& to) override {
    const auto it = files.find(from);
    if (it == files.end()) return Fail(Errorf("rename {}: The system cannot find the file", from));
    files[to] = it->second;
    files.erase(from);
    return {};
  }
  Result<std::unique_ptr<StreamFile>> Open(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return Fail(Errorf("open {}: The system cannot find the file", path));
    return std::unique_ptr<StreamFile>(std::make_unique<Stream>(*this, path, it->second));
  }
  Result<std::unique_ptr<StreamFile>> Create(const std::string& path) override {
    if (writeError) return Fail(*writeError);
    // The entry is emptied at once, so the file exists and is empty even if nothing is written.
    files[path].clear();
    return std::unique_ptr<StreamFile>(std::make_unique<Stream>(*this, path, ""));
  }
};

/// Time moves only when the code under test sleeps.
class FakeClock final : public Clock {
 public:
  // Starts at the steady_clock epoch. Two sleeps of 100 ms leave it 200 ms later and sleeps
  // holding {100, 100}.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  // Runs after now has advanced, so a hook sees the new time, for example to change fake state
  // between polls.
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
  // Declared last, so each fake it is given a reference to is already constructed.
  Host host{processes, env, registry, protection, files, clock};
};

}  // namespace vesk::desktop::testing
