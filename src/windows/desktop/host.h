// The seams through which package desktop reaches the machine: processes, environment, registry,
// per-user data protection, files and the clock. All logic above them is portable and tested on
// Linux with fakes; the Windows implementations (host_windows.cc, process_windows.cc) are the only
// code that calls the Win32 API. None of them keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::desktop {

// Process creation flags as Windows defines them; the launcher passes them through unchanged.
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
/// Long-lived children: no console window, a process group of their own.
inline constexpr std::uint32_t noWindow = kCreateNoWindow | kCreateNewProcessGroup;

/// Where a child's standard streams go.
enum class Streams {
  kCollect,  // standard output and error into one buffer, in the order written
  kDiscard,  // nowhere
  kInherit,  // this process's own standard input, output and error
  kFile,     // standard output and error appended to an OutputFile
};

/// An open file that children may write into; closing it (destruction) leaves their copies open.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
};

struct Child {
  std::string program;                          // looked up on the search path
  std::vector<std::string> args;                // after the program name
  std::optional<std::vector<std::string>> env;  // NAME=value entries; absent: this process's
  std::uint32_t flags = 0;                      // process creation flags
  bool hidden = false;                          // its window (if it makes one) starts hidden
  Streams streams = Streams::kCollect;
  OutputFile* file = nullptr;  // for Streams::kFile
};

struct Exited {
  std::string output;  // with Streams::kCollect
  std::uint32_t code = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  /// Runs the child to completion. Fails only when it cannot be started or waited for.
  virtual Result<Exited> Run(const Child& child) = 0;
  /// Starts the child and lets it go: it is never waited for and its handle is released.
  virtual Status Start(const Child& child) = 0;
  /// Opens a file for appending (created when missing) to receive a child's output.
  virtual Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  /// This process's environment as NAME=value entries, in the system's order.
  virtual std::vector<std::string> Environ() = 0;
  /// The value of a variable; empty when unset.
  virtual std::string Getenv(const std::string& name) = 0;
  /// The user's temporary folder, without a trailing separator.
  virtual std::string TempDir() = 0;
  virtual Result<std::string> WorkingDir() = 0;
  /// The full path of this process's program file.
  virtual Result<std::string> Executable() = 0;
  /// The full path under which the search path finds a program, if any.
  virtual std::optional<std::string> LookPath(const std::string& file) = 0;
  /// The absolute, cleaned form of a path.
  virtual Result<std::string> Abs(const std::string& path) = 0;
  /// This process's token is elevated (it holds administrator rights).
  virtual bool Elevated() = 0;
};

/// Registry value types as Windows numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;

/// A string value and the type it is stored with.
struct RegString {
  std::string text;
  std::uint32_t type = kRegSz;
};

/// Values under HKEY_CURRENT_USER.
class Registry {
 public:
  virtual ~Registry() = default;
  /// Creates or opens the key and writes a 32-bit value.
  virtual Status SetUserDword(const std::string& key, const std::string& name,
                              std::uint32_t value) = 0;
  /// Opens an existing key for query and set and reads a string value; nothing when the value is
  /// missing. A key that cannot be opened or a value that cannot be read is a failure.
  virtual Result<std::optional<RegString>> GetUserString(const std::string& key,
                                                         const std::string& name) = 0;
  /// Writes a string value of an existing key with the type given (kRegSz or kRegExpandSz).
  virtual Status SetUserString(const std::string& key, const std::string& name,
                               const RegString& value) = 0;
  /// Tells running programs that the user environment changed.
  virtual Status BroadcastEnvironment() = 0;
};

/// The operating system's per-user data protection: only the same Windows user can unprotect.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view sealed) = 0;
};

/// A file opened for streaming, read or written in pieces.
class StreamFile {
 public:
  virtual ~StreamFile() = default;
  /// Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Status Write(std::string_view data) = 0;
  /// Flushes and closes; the destructor closes too, without a report.
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Makes a folder and its missing parents.
  virtual Status MkdirAll(const std::string& dir) = 0;
  /// Creates or replaces the whole file.
  virtual Status WriteFile(const std::string& path, std::string_view data) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual bool IsDir(const std::string& path) = 0;
  /// Bytes available to the calling user on the volume of an existing folder.
  virtual Result<std::uint64_t> FreeBytes(const std::string& dir) = 0;
  /// The names in a folder, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDir(const std::string& dir) = 0;
  /// Deletes a file or an empty folder.
  virtual Status Remove(const std::string& path) = 0;
  /// Deletes a file or a folder with everything in it; a missing path is success.
  virtual Status RemoveAll(const std::string& path) = 0;
  /// Moves a file, replacing the target.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  /// Opens an existing file for reading.
  virtual Result<std::unique_ptr<StreamFile>> Open(const std::string& path) = 0;
  /// Creates or truncates a file for writing.
  virtual Result<std::unique_ptr<StreamFile>> Create(const std::string& path) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

/// Everything the desktop operations may touch, passed to each of them.
struct Host {
  Processes& processes;
  Environment& env;
  Registry& registry;
  DataProtection& protection;
  FileSystem& files;
  Clock& clock;
};

/// The real machine; exists only in the Windows build.
Host& SystemHost();

}  // namespace vesk::desktop
