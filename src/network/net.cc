/*
 * Converts the network record to and from JSON and normalises its `created` stamp. EncodeNet
 * writes every key in a fixed order, with null for absent optional maps. DecodeNet feeds the
 * parsed value to per-field decoders that leave a field at its default on null. The Time decoder
 * reports a malformed stamp through a side error, which DecodeNet returns ahead of the generic
 * decode failure. NowCreated and CanonicalTime both end with Fraction and Zone, so a stamp that is
 * written and one that is read back take the same form.
 */
#include "network/net.h"

#include <time.h>

#include <cctype>
#include <cstdlib>

#include "util/gojson.h"
#include "util/jsondecode.h"

namespace vesk::network {
namespace {

// An absent map is written as null and a present one, even an empty one, as an object, so nullopt
// and {} both survive a round trip.
void OptionalMap(json::Writer& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (m) {
    w.StringMap(*m);
  } else {
    w.Null();
  }
}

// Decodes into a local map first, so a map that fails leaves the record's field as it was.
json::Field OptStrMap(std::string_view key, std::optional<std::map<std::string, std::string>>& t) {
  return {key, [&t](const json::Value& v) {
            if (v.is_null()) {
              t.reset();
              return true;
            }
            std::map<std::string, std::string> m;
            if (!json::StrMap("", m).store(v)) return false;
            t = std::move(m);
            return true;
          }};
}

json::Field Bool(std::string_view key, bool& t) {
  return {key, [&t](const json::Value& v) {
            // Null keeps the current value, which is false for a fresh Net.
            if (v.is_null()) return true;
            if (!v.is_boolean()) return false;
            t = v.get<bool>();
            return true;
          }};
}

json::Field Containers(std::string_view key,
                       std::optional<std::map<std::string, ContainerNetInfo>>& t) {
  return {key, [&t](const json::Value& v) {
            if (v.is_null()) {
              t.reset();
              return true;
            }
            if (!v.is_object()) return false;
            std::map<std::string, ContainerNetInfo> m;
            for (const auto& [id, entry] : v.items()) {
              // Each entry is keyed by the object's key; one bad entry fails the whole map, and a
              // missing aliases list stays empty.
              ContainerNetInfo& c = m[id];
              if (!json::DecodeObject(
                      entry, {json::Str("id", c.id), json::Str("name", c.name),
                              json::Str("ip", c.ip), json::StrList("aliases", c.aliases)})) {
                return false;
              }
            }
            t = std::move(m);
            return true;
          }};
}

// Go fills time fields through their own text decoder; a malformed stamp fails the record.
json::Field Time(std::string_view key, std::string& t, std::optional<Error>& bad) {
  return {key, [&t, &bad](const json::Value& v) {
            // Null keeps kZeroTime, the field's default.
            if (v.is_null()) return true;
            if (!v.is_string()) return false;
            auto canonical = CanonicalTime(v.get<std::string>());
            if (!canonical) {
              bad = canonical.error();
              return false;
            }
            t = *canonical;
            return true;
          }};
}

// Nine zero-padded digits with the trailing zeros cut: 120000000 gives "120000000", then ".12";
// zero gives nothing.
std::string Fraction(long nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0')
    digits.pop_back();
  return "." + digits;
}

std::string Zone(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  // Seconds below a minute are dropped: -19800 gives 330 minutes and so "-05:30"; 3600 gives
  // "+01:00".
  const long minutes = std::labs(offset_seconds) / 60;
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Bounds are checked before any byte is read; on failure `out` may hold a partial value.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string EncodeNet(const Net& n) {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(n.name);
  w.Key("id").String(n.id);
  w.Key("type").String(n.type);
  w.Key("driver").String(n.driver);
  w.Key("created").String(n.created);
  w.Key("subnet").String(n.subnet);
  w.Key("gateway").String(n.gateway);
  w.Key("ip_range").String(n.ip_range);
  w.Key("containers");
  if (n.containers) {
    w.BeginObject();
    for (const auto& [key, c] : *n.containers) {
      w.Key(key).BeginObject();
      w.Key("id").String(c.id);
      w.Key("name").String(c.name);
      w.Key("ip").String(c.ip);
      if (!c.aliases.empty()) w.Key("aliases").Strings(c.aliases);
      w.EndObject();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("options");
  OptionalMap(w, n.options);
  w.Key("labels");
  OptionalMap(w, n.labels);
  w.Key("internal").Bool(n.internal);
  w.EndObject();
  return w.Take();
}

Result<Net> DecodeNet(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  Net n;
  std::optional<Error> bad_time;
  auto decoded = json::DecodeObject(
      *value, {json::Str("name", n.name), json::Str("id", n.id), json::Str("type", n.type),
               json::Str("driver", n.driver), Time("created", n.created, bad_time),
               json::Str("subnet", n.subnet), json::Str("gateway", n.gateway),
               json::Str("ip_range", n.ip_range), Containers("containers", n.containers),
               OptStrMap("options", n.options), OptStrMap("labels", n.labels),
               Bool("internal", n.internal)});
  // Checked first, so the error names the bad stamp rather than the generic failure that the same
  // field caused.
  if (bad_time) return Fail(*bad_time);
  if (!decoded) return Fail(decoded.error());
  return n;
}

std::string NowCreated() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  // tm_gmtoff is the local zone's offset in seconds east of UTC, which Zone turns into the suffix.
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("{}{}{}", stamp, Fraction(now.tv_nsec), Zone(local.tm_gmtoff));
}

Result<std::string> CanonicalTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\" as RFC 3339: bad format", s)); };
  int year, month, day, hour, minute, second;
  // Digits(s, 0, 4) guarantees four bytes and the size test comes before s[4], so every index
  // below falls within the 19 fixed bytes.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return bad();
  std::size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    // Digits past the ninth are consumed but ignored: ".1234567891" gives 123456789 ns, and ".500"
    // gives 500000000 ns, written back as ".5".
    int scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  // "Z" counts only as the last byte; otherwise the text must end in exactly "+hh:mm" or "-hh:mm".
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    offset = 0;
  } else {
    int oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives (5*60+30)*60*-1 = -19800 seconds; "+00:00" gives 0, which Zone writes back as
    // "Z".
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
  }
  // The first 19 bytes are kept as they are; only the fraction and the zone are rewritten.
  return fmt::format("{}{}{}", s.substr(0, 19), Fraction(nanos), Zone(offset));
}

}  // namespace vesk::network
