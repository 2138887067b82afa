/*
 * Converts a Container to and from its container.json text and keeps that text on disk.
 * EncodeRecord writes through json::Writer and leaves out empty or zero fields; DecodeRecord
 * parses the text into a fresh Container through field decoders keyed by the same names, with
 * local decoders for the volume list, the health check and the group list. A key written by one
 * side must be read by the same name on the other, or that field is lost between a write and a
 * read. persistContainerState writes the record and a pid file under kStateDir/<ID>, and InitAlive
 * reads that pid file back by the same path.
 */
#include "container/record.h"

#include <algorithm>
#include <charconv>

#include "system/process.h"
#include "util/files.h"
#include "util/gojson.h"
#include "util/jsondecode.h"
#include "util/path.h"

namespace vesk::container {

// IDs of 12 characters or fewer come back whole; a longer one, such as a 64-character ID, is cut
// to its first 12.
std::string shortID(const std::string& id) {
  return id.size() > 12 ? id.substr(0, 12) : id;
}

// An empty Network stands for kDefaultNetwork, so callers need not test for it themselves.
std::string networkName(const Container& c) {
  return c.Network.empty() ? kDefaultNetwork : c.Network;
}

std::string EncodeRecord(const Container& c) {
  json::Writer w;
  // Empty strings and lists add no key, so a field left empty adds nothing to the record.
  auto str = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto list = [&w](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) w.Key(key).Strings(v);
  };
  w.BeginObject();
  str("id", c.ID);
  str("name", c.Name);
  str("rootfs", c.Rootfs);
  str("image", c.Image);
  str("copy_dir", c.CopyDir);
  str("workdir", c.Workdir);
  // Volumes use capitalised keys, unlike the rest of the record, and VolumeList reads them back by
  // exactly these names; each volume writes all three keys even when one is empty.
  if (!c.Volumes.empty()) {
    w.Key("volume").BeginArray();
    for (const auto& v : c.Volumes) {
      w.BeginObject();
      w.Key("Name").String(v.Name);
      w.Key("HostPath").String(v.HostPath);
      w.Key("ContainerPath").String(v.ContainerPath);
      w.EndObject();
    }
    w.EndArray();
  }
  str("network", c.Network);
  if (!c.Env.empty()) w.Key("env").StringMap(c.Env);
  list("cmd", c.Cmd);
  str("cmd_path", c.CmdPath);
  list("ports", c.Ports);
  str("ip", c.IP);
  // A zero pid, stop signal or restart count and a false init are left out, as empty strings are.
  if (c.Pid != 0) w.Key("pid").Int(c.Pid);
  if (c.StopSignal != 0) w.Key("stop_signal").Int(c.StopSignal);
  if (c.Init) w.Key("init").Bool(true);
  str("restart", c.Restart);
  if (c.Restarts != 0) w.Key("restarts").Int(c.Restarts);
  if (c.Health) {
    w.Key("health_check").BeginObject();
    // Durations go out as the counts of their values under _ms keys; HealthCheckOf turns them back
    // into milliseconds.
    w.Key("interval_ms").Int(c.Health->interval.count());
    w.Key("timeout_ms").Int(c.Health->timeout.count());
    w.Key("retries").Int(c.Health->retries);
    w.Key("start_ms").Int(c.Health->start.count());
    w.Key("cmd").Strings(c.Health->cmd);
    w.EndObject();
  }
  // The uid, gid and groups are written only together with a user name, so a container with an
  // empty User keeps none of them in its record.
  if (!c.User.empty()) {
    w.Key("user").String(c.User);
    w.Key("uid").Int(c.UID);
    w.Key("gid").Int(c.GID);
    if (!c.Groups.empty()) {
      w.Key("groups").BeginArray();
      for (const auto g : c.Groups)
        w.Int(g);
      w.EndArray();
    }
  }
  w.EndObject();
  return w.Take();
}

namespace {

// Null clears the list; a value that is not an array, or any element that fails to decode, fails
// the whole field. Elements are decoded into a separate vector, so a failure such as
// [{"Name":"a"}, 5] leaves the target as it was.
json::Field VolumeList(std::string_view key, std::vector<Volume>& target) {
  return {key, [&target](const json::Value& v) {
            if (v.is_null()) {
              target.clear();
              return true;
            }
            if (!v.is_array()) return false;
            std::vector<Volume> out(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
              Volume& vol = out[i];
              if (!json::DecodeObject(
                      v[i], {json::Str("Name", vol.Name), json::Str("HostPath", vol.HostPath),
                             json::Str("ContainerPath", vol.ContainerPath)})) {
                return false;
              }
            }
            target = std::move(out);
            return true;
          }};
}

// A check the record names is kept only whole: without a command there is nothing to run.
json::Field HealthCheckOf(std::string_view key, std::optional<veskfile::HealthCheck>& target) {
  return {key, [&target](const json::Value& v) {
            // Unlike the list decoders, null leaves the target as it was instead of clearing it.
            if (v.is_null()) return true;
            if (!v.is_object()) return false;
            veskfile::HealthCheck check;
            // The locals start from a fresh HealthCheck's values; the durations pass through plain
            // integers because the decoder fills integers.
            std::int64_t interval = check.interval.count(), timeout = check.timeout.count(),
                         start = check.start.count();
            if (!json::DecodeObject(
                    v, {json::Int("interval_ms", interval), json::Int("timeout_ms", timeout),
                        json::Int("retries", check.retries), json::Int("start_ms", start),
                        json::StrList("cmd", check.cmd)})) {
              return false;
            }
            // A zero or negative interval or timeout drops the check as a missing command does,
            // while the decode still succeeds: interval_ms 0 gives a record with no health check.
            if (check.cmd.empty() || interval <= 0 || timeout <= 0) return true;
            check.interval = std::chrono::milliseconds(interval);
            check.timeout = std::chrono::milliseconds(timeout);
            // A negative start is clamped, so start_ms -500 becomes 0 ms.
            check.start = std::chrono::milliseconds(std::max<std::int64_t>(start, 0));
            target = std::move(check);
            return true;
          }};
}

// Null clears the list; any element that is not an integer, such as 1.5 or "7", fails the field,
// and the target is replaced only when every element decoded.
json::Field IntList(std::string_view key, std::vector<std::int64_t>& target) {
  return {key, [&target](const json::Value& v) {
            if (v.is_null()) {
              target.clear();
              return true;
            }
            if (!v.is_array()) return false;
            std::vector<std::int64_t> out;
            for (const auto& item : v) {
              if (!item.is_number_integer()) return false;
              out.push_back(item.get<std::int64_t>());
            }
            target = std::move(out);
            return true;
          }};
}

}  // namespace

// Both a parse failure and a field of the wrong type come back as a failure carrying the decoder's
// error; no partly filled Container is returned.
Result<Container> DecodeRecord(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  Container c;
  auto decoded = json::DecodeObject(*value, {json::Str("id", c.ID),
                                             json::Str("name", c.Name),
                                             json::Str("rootfs", c.Rootfs),
                                             json::Str("image", c.Image),
                                             json::Str("copy_dir", c.CopyDir),
                                             json::Str("workdir", c.Workdir),
                                             VolumeList("volume", c.Volumes),
                                             json::Str("network", c.Network),
                                             json::StrMap("env", c.Env),
                                             json::StrList("cmd", c.Cmd),
                                             json::Str("cmd_path", c.CmdPath),
                                             json::StrList("ports", c.Ports),
                                             json::Str("ip", c.IP),
                                             json::Int("pid", c.Pid),
                                             json::Int("stop_signal", c.StopSignal),
                                             json::Bool("init", c.Init),
                                             json::Str("restart", c.Restart),
                                             json::Int("restarts", c.Restarts),
                                             HealthCheckOf("health_check", c.Health),
                                             json::Str("user", c.User),
                                             json::Int("uid", c.UID),
                                             json::Int("gid", c.GID),
                                             IntList("groups", c.Groups)});
  if (!decoded) return Fail(decoded.error());
  return c;
}

// The steps stop at the first failure, so a failed pid file write leaves container.json already
// written in the directory.
Status persistContainerState(const Container& c) {
  const std::string dir = path::Join(kStateDir, c.ID);
  if (auto made = files::MkdirAll(dir); !made) {
    return Fail(Errorf("failed to create container dir: {}", made.error().message()));
  }
  if (auto w = files::Write(dir + "/container.json", EncodeRecord(c)); !w) {
    return Fail(Errorf("failed to write container.json: {}", w.error().message()));
  }
  // The pid goes out as a bare decimal with no line end, which is the only form InitAlive accepts.
  if (auto w = files::Write(dir + "/" + c.ID + ".pid", fmt::format("{}", c.Pid)); !w) {
    return Fail(Errorf("failed to write pid file: {}", w.error().message()));
  }
  return {};
}

bool InitAlive(const std::string& id) {
  auto text = files::Read(fmt::format("{}/{}/{}.pid", kStateDir, id, id));
  if (!text) return false;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // The whole file must be the number: "4321" is checked with IsContainerInit, while "4321\n", an
  // empty file or "0" gives false.
  if (ec != std::errc{} || end != text->data() + text->size() || pid == 0) return false;
  return system::IsContainerInit(pid);
}

}  // namespace vesk::container
