/*
 * Saves route_localnet's value once in a record file under /var/run/vesk and later writes it back.
 */
#include "daemon/localnet.h"

#include <fmt/format.h>

#include "util/files.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace vesk::daemon {

Status RecordRouteLocalnet() {
  // An existing record wins, so the value from before the first change survives later starts.
  if (files::Exists(kRouteLocalnetRecord)) return {};
  auto now = files::Read(kRouteLocalnet);
  if (!now) return Fail(Wrap(now.error(), "record route_localnet"));
  if (auto made = files::MkdirAll("/var/run/vesk"); !made) return made;
  return files::Write(kRouteLocalnetRecord, std::string(utf8::TrimASCIISpace(*now)) + "\n");
}

Status RestoreRouteLocalnet() {
  auto before = files::Read(kRouteLocalnetRecord);
  if (!before) return {};
  const std::string value(utf8::TrimASCIISpace(*before));
  // Only "0" or "1" is written back. Anything else returns an error and keeps the record.
  if (value != "0" && value != "1") {
    return Fail(Errorf("restore route_localnet: {} holds {}", kRouteLocalnetRecord, Quote(value)));
  }
  if (auto w = files::Write(kRouteLocalnet, value + "\n"); !w) {
    return Fail(Wrap(w.error(), "restore route_localnet"));
  }
  IgnoreError(files::RemoveAll(kRouteLocalnetRecord), "a stale record restores the same value");
  return {};
}

}  // namespace vesk::daemon
