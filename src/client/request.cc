/*
 * Serialises a Request into the one compact JSON object the client sends. op always comes first,
 * then each other field in a fixed order, and a field is written only when it differs from its
 * unset value.
 */
#include "client/request.h"

#include "util/gojson.h"

namespace vesk::client {

std::string Encode(const Request& request) {
  json::Writer w(false);
  w.BeginObject().Key("op").String(request.op);
  // A string field is left out when empty, so an empty path and an unset one encode the same.
  const auto optional = [&w](const char* key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  optional("path", request.path);
  optional("hash", request.hash);
  optional("name", request.name);
  optional("type", request.type);
  if (!request.cmd.empty()) w.Key("cmd").Strings(request.cmd);
  if (request.follow) w.Key("follow").Bool(true);
  // tail and time use -1 for unset, so an explicit 0 is still sent, e.g. a tail of 0 goes out as
  // "tail":0.
  if (request.tail >= 0) w.Key("tail").Int(request.tail);
  if (request.previous) w.Key("previous").Bool(true);
  if (request.interactive) w.Key("interactive").Bool(true);
  optional("ref", request.ref);
  if (request.replace) w.Key("replace").Bool(true);
  if (request.all) w.Key("all").Bool(true);
  if (request.quiet) w.Key("quiet").Bool(true);
  if (request.time >= 0) w.Key("time").Int(request.time);
  if (request.wait) w.Key("wait").Bool(true);
  optional("file", request.file);
  optional("out", request.out);
  optional("service", request.service);
  if (!request.build_args.empty()) w.Key("build_args").Strings(request.build_args);
  optional("target", request.target);
  if (request.no_cache) w.Key("no_cache").Bool(true);
  if (request.prune) w.Key("prune").Bool(true);
  if (request.rootfs) w.Key("rootfs").Bool(true);
  if (request.no_build) w.Key("no_build").Bool(true);
  w.EndObject();
  return w.Take();
}

}  // namespace vesk::client
