// A JSON record kept in one file and changed only as a whole under a process-wide lock: load,
// change, save through a temporary file and a rename. Readers in other processes see either the
// old or the new file, and a file that fails to load is never overwritten.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/files.h"
#include "util/path.h"

namespace vesk {

template <typename Record>
struct RegistryCodec {
  std::string (*encode)(const Record&);
  Result<Record> (*decode)(std::string_view);
  /// The record a missing file stands for.
  Record (*empty)();
};

template <typename Record>
class JsonRegistry {
 public:
  JsonRegistry(std::string file, RegistryCodec<Record> codec)
      : file_(std::move(file)), codec_(codec) {}

  /// Under the lock: load, apply the change, save (even when nothing changed). A failed load or
  /// change saves nothing.
  Status update(const std::function<Status(Record&)>& change) {
    std::lock_guard lock(mu_);
    auto record = load();
    if (!record) return Fail(record.error());
    if (auto changed = change(*record); !changed) return changed;
    return save(*record);
  }

  /// The current record, loaded under the lock.
  Result<Record> read() {
    std::lock_guard lock(mu_);
    return load();
  }

  const std::string& file() const { return file_; }

 private:
  Result<Record> load() const {
    if (!files::Exists(file_)) return codec_.empty();
    auto text = files::Read(file_);
    if (!text) return Fail(text.error());
    return codec_.decode(*text);
  }

  Status save(const Record& record) const {
    const std::string dir = path::Clean(file_ + "/..");
    if (auto made = files::MkdirAll(dir); !made) return made;
    return files::WriteAtomic(file_, codec_.encode(record));
  }

  std::string file_;
  RegistryCodec<Record> codec_;
  std::mutex mu_;
};

}  // namespace vesk
