/*
 * Turns a control request's JSON text into a daemonAction in two steps: the text is parsed into a
 * value, then one table binds each JSON key to the field it fills. Either step's failure is
 * returned as the whole request's result. The peer field has no key in the table, so it is never
 * filled from the text here.
 */
#include "daemon/action.h"

#include "util/jsondecode.h"

namespace vesk::daemon {

Result<daemonAction> DecodeAction(std::string_view text) {
  auto value = json::Parse(text);
  // Text that is not valid JSON fails before any field is looked at.
  if (!value) return Fail(value.error());
  daemonAction a;
  // Keys are lower case and may differ from the field names, as build_args, no_cache and no_build
  // do, so a client must send exactly these spellings.
  auto decoded = json::DecodeObject(*value, {json::Str("op", a.Op),
                                             json::Str("tty", a.TTY),
                                             json::Str("path", a.Path),
                                             json::Str("hash", a.Hash),
                                             json::Str("type", a.Type),
                                             json::Str("name", a.Name),
                                             json::StrList("cmd", a.Cmd),
                                             json::Bool("follow", a.Follow),
                                             json::Int("tail", a.Tail),
                                             json::Bool("previous", a.Previous),
                                             json::Bool("interactive", a.Interactive),
                                             json::Str("ref", a.Ref),
                                             json::Bool("replace", a.Replace),
                                             json::Int("time", a.Time),
                                             json::Str("file", a.File),
                                             json::Str("out", a.Out),
                                             json::Bool("all", a.All),
                                             json::Bool("quiet", a.Quiet),
                                             json::Bool("wait", a.Wait),
                                             json::Str("service", a.Service),
                                             json::StrList("build_args", a.BuildArgs),
                                             json::Str("target", a.Target),
                                             json::Bool("no_cache", a.NoCache),
                                             json::Bool("prune", a.Prune),
                                             json::Bool("rootfs", a.Rootfs),
                                             json::Bool("no_build", a.NoBuild)});
  // On a decode failure the caller gets the error alone, never a partly filled request.
  if (!decoded) return Fail(decoded.error());
  return a;
}

}  // namespace vesk::daemon
