#include "api/image_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/gojson.h"
#include "util/io.h"

namespace vesk::api {

std::string EncodeImageDefaults(const ImageConfig& config) {
  json::Writer w;
  w.BeginObject();
  w.Key("config").BeginObject();
  if (!config.user.empty()) w.Key("User").String(config.user);
  if (!config.stop_signal.empty()) w.Key("StopSignal").String(config.stop_signal);
  if (const auto& h = config.healthcheck) {
    w.Key("Healthcheck").BeginObject();
    w.Key("Test").Strings(h->test);
    w.Key("Interval").Int(h->interval);
    w.Key("Timeout").Int(h->timeout);
    w.Key("StartPeriod").Int(h->start_period);
    w.Key("Retries").Int(h->retries);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

Result<ImageConfig> LoadImageDefaults(const std::string& imageDir) {
  // Written by the import over the layers' own, yet read as the image's: a link is not followed
  // and only a regular file is read.
  const std::string path = imageDir + "/" + kImageDefaultsFile;
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageConfig{};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = io::Read(fd.get(), buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) return Fail(Errorf("{}: too large", kImageDefaultsFile));
  }
  auto config = ParseImageConfig(text);
  if (!config) return Fail(Wrap(config.error(), kImageDefaultsFile));
  return config;
}

}  // namespace vesk::api
