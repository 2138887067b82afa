// Readable failure output for parse results: field by field, texts quoted, so a wrong Env value
// or an unexpected Volume kind shows up in the diff instead of as a dump of bytes.
#pragma once

#include <ostream>

#include "util/quote.h"
#include "veskfile/file.h"

namespace vesk::veskfile {

inline void PrintTo(const Volume& v, std::ostream* os) {
  *os << "{Kind " << static_cast<int>(v.Kind) << " Name " << Quote(v.Name) << " Host "
      << Quote(v.Host) << " Container " << Quote(v.Container) << "}";
}

inline void PrintTo(const File& f, std::ostream* os) {
  *os << "\n  Image " << Quote(f.Image) << "\n  Name " << Quote(f.Name) << "\n  Workdir "
      << Quote(f.Workdir) << "\n  CopyFrom " << Quote(f.CopyFrom) << "\n  Network "
      << Quote(f.Network) << "\n  Env";
  for (const auto& [k, v] : f.Env)
    *os << " " << Quote(k) << "=" << Quote(v);
  *os << "\n  Ports";
  for (const auto& p : f.Ports)
    *os << " " << Quote(p);
  *os << "\n  Cmd";
  for (const auto& c : f.Cmd)
    *os << " " << Quote(c);
  *os << "\n  Restart " << Quote(f.Restart) << "\n  Volumes";
  for (const auto& v : f.Volumes) {
    *os << " ";
    PrintTo(v, os);
  }
  *os << "\n  StopSignal " << f.StopSignal << "\n  Init " << f.Init;
  if (f.MemoryLimit) *os << "\n  MemoryLimit " << *f.MemoryLimit;
  if (f.CpuLimit) *os << "\n  CpuLimit " << *f.CpuLimit;
  if (f.PidsLimit) *os << "\n  PidsLimit " << *f.PidsLimit;
  if (f.Health) {
    *os << "\n  Health interval " << f.Health->interval.count() << "ms timeout "
        << f.Health->timeout.count() << "ms retries " << f.Health->retries << " start "
        << f.Health->start.count() << "ms cmd";
    for (const auto& c : f.Health->cmd)
      *os << " " << Quote(c);
  }
}

}  // namespace vesk::veskfile
