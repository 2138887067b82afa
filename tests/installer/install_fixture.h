// A scripted machine for the install and uninstall steps: wsl.exe answers by its arguments (the
// probe's status, list and inspect runs, then per-command replies), the archive comes from an
// in-memory download, and the file system and registry are the in-memory fakes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop/download.h"
#include "desktop/fakes.h"
#include "desktop/probe.h"

namespace vesk::desktop::testing {

/// Serves one body in whole chunks of the size asked for, so progress reports are exact.
class FakeGetter final : public HttpGetter {
 public:
  HttpStream reply;  // status fields; the body is taken from `body`
  std::string body;
  std::vector<std::string> urls;

  Result<HttpStream> Get(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>&,
                         std::stop_token) override {
    urls.push_back(url);
    HttpStream r;
    r.status = reply.status;
    r.statusText = reply.statusText;
    r.length = reply.length;
    r.body = std::make_unique<Body>(body);
    return r;
  }

 private:
  struct Body final : HttpBody {
    explicit Body(std::string d) : data(std::move(d)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
      const std::size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
    std::string data;
    std::size_t pos = 0;
  };
};

inline std::string Line(const Child& c) {
  std::string s = c.program;
  for (const auto& a : c.args)
    s += " " + a;
  return s;
}

struct ScriptedMachine {
  FakeHost fake;
  Host& host = fake.host;
  FakeGetter http;

  // What the probe sees; statusAfter answers every --status run after the first.
  Exited status{"Default Version: 2\r\n", 0};
  std::optional<Exited> statusAfter;
  std::string list;                        // "wsl.exe -l -v"
  std::string inspect;                     // the inspect script inside "Vesk"
  std::map<std::string, Exited> replies;   // by the first argument, or "script" for stage scripts
  std::map<std::string, Exited> programs;  // by program name (powershell.exe, taskkill.exe)
  int statusRuns = 0;

  static constexpr const char* kHome = "C:\\Users\\u";
  static constexpr const char* kLocal = "C:\\Users\\u\\AppData\\Local";
  static constexpr const char* kRoaming = "C:\\Users\\u\\AppData\\Roaming";

  ScriptedMachine() {
    fake.env.onPath["wsl.exe"] = "C:\\Windows\\System32\\wsl.exe";
    fake.env.Setenv("USERPROFILE", kHome);
    fake.env.Setenv("APPDATA", kRoaming);
    fake.env.Setenv("LOCALAPPDATA", kLocal);
    (void)fake.files.MkdirAll(std::string(kHome) + "\\Desktop");
    (void)fake.files.MkdirAll(fake.env.temp);
    fake.processes.reply = [this](const Child& c) { return Answer(c); };
  }

  void Free(const std::string& dir, std::uint64_t bytes) { fake.files.free[dir] = bytes; }

  /// The runs other than the probe's own (status, list, inspect).
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : fake.processes.runs) {
      if (!IsProbe(r.child)) out.push_back(Line(r.child));
    }
    return out;
  }

 private:
  static bool IsProbe(const Child& c) {
    const auto& a = c.args;
    return c.program == "wsl.exe" && (a == std::vector<std::string>{"--status"} ||
                                      a == std::vector<std::string>{"-l", "-v"} ||
                                      (a.size() == 7 && a[6].ends_with("/vesk-inspect.sh")));
  }

  Result<Exited> Answer(const Child& c) {
    if (c.program != "wsl.exe") {
      const auto it = programs.find(c.program);
      return it == programs.end() ? Exited{} : it->second;
    }
    const auto& a = c.args;
    if (a == std::vector<std::string>{"--status"}) {
      return ++statusRuns > 1 && statusAfter ? *statusAfter : status;
    }
    if (a == std::vector<std::string>{"-l", "-v"}) return Exited{list, 0};
    if (a.size() == 7 && a[6].ends_with("/vesk-inspect.sh")) return Exited{inspect, 0};
    const std::string key = a.size() == 8 && a[5] == "/bin/sh" ? "script" : a.at(0);
    const auto it = replies.find(key);
    return it == replies.end() ? Exited{} : it->second;
  }
};

/// wsl.exe -l -v output with one row "Vesk" of the given version.
inline std::string VeskRow(int version) {
  return "  NAME      STATE           VERSION\r\n* Vesk      Stopped         " +
         std::to_string(version) + "\r\n";
}
inline constexpr const char* kOwnDistro = "ALPINE:3.24.4\nMARKER:alpine-3.24.4\n";
inline constexpr const char* kCompleteDistro =
    "ALPINE:3.24.4\nMARKER:alpine-3.24.4\nCLI:yes\nDAEMON:yes\n";

}  // namespace vesk::desktop::testing
