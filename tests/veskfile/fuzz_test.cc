// Randomised inputs for the parser: whatever the bytes, ParseString must return a record that
// keeps the parser's promises or an error with a message, and never crash. The generator is
// seeded with a constant so a failure reproduces; the seed and the offending input are printed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/path.h"
#include "util/quote.h"
#include "veskfile/file.h"
#include "veskfile/rules.h"

namespace vesk::veskfile {
namespace {

// MutatedFiles adds one to this seed, so the two tests draw different sequences.
constexpr std::uint64_t kSeed = 0x7665736b66696c65;
// A test stops at whichever limit comes first. The inputs are fixed by the seed, but how many are
// tried depends on the speed of the machine.
constexpr auto kBudget = std::chrono::milliseconds(2000);
constexpr int kMaxIterations = 300000;

// Accepts only 1-65535 written in plain decimal. A leading zero is refused, so "0" and "080" fail,
// and the five-digit cap keeps the sum within int before the range check.
bool isPlainPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.front() == '0') return false;
  int value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// The path must be absolute and already clean: "/a/b" passes, while "/a/" fails because Clean
// gives "/a".
bool isContainerPath(const std::string& p) {
  return p.starts_with("/") && path::Clean(p) == p;
}

// What every parse result must satisfy; empty when it does.
std::string violation(const Result<File>& result) {
  // An error is acceptable only if it carries a non-empty message.
  if (!result) return result.error().message().empty() ? "error without a message" : "";
  const File& f = *result;
  if (!matches(imageNamePattern(), f.Image)) return "Image " + Quote(f.Image);
  if (!f.Workdir.empty() && !isContainerPath(f.Workdir)) return "Workdir " + Quote(f.Workdir);
  if (!f.CopyFrom.empty() && f.Workdir.empty()) return "CopyFrom without Workdir";
  // vesk0 is refused even though it matches the name pattern.
  if (!f.Network.empty() && (f.Network == "vesk0" || !matches(networkNamePattern(), f.Network)))
    return "Network " + Quote(f.Network);
  for (std::string_view port : f.Ports) {
    // The stored form: [ADDRESS:]HOST:CONTAINER[/udp], the address never 0.0.0.0.
    if (port.ends_with("/udp")) port.remove_suffix(4);
    const std::size_t colon = port.rfind(':');
    const std::size_t first = port.find(':');
    const std::string_view host =
        colon == std::string_view::npos
            ? ""
            : port.substr(first == colon ? 0 : first + 1, colon - (first == colon ? 0 : first + 1));
    if (colon == std::string_view::npos || !isPlainPort(host) ||
        !isPlainPort(port.substr(colon + 1)) ||
        (first != colon && (port.substr(0, first).find('.') == std::string_view::npos ||
                            port.substr(0, first) == "0.0.0.0")))
      return "port " + Quote(port);
  }
  for (const auto& v : f.Volumes) {
    if (!isContainerPath(v.Container)) return "volume mount point " + Quote(v.Container);
    // Each kind allows one combination of name and host. Any other kind fails.
    const bool ok = v.Kind == VolumeAnonymous ? v.Name.empty() && v.Host.empty()
                    : v.Kind == VolumeNamed ? matches(volumeNamePattern(), v.Name) && v.Host.empty()
                    : v.Kind == VolumeBind  ? v.Name.empty() && !v.Host.empty()
                                            : false;
    if (!ok) return "volume " + Quote(v.Name) + " " + Quote(v.Host);
  }
  return "";
}

// Caps the shown input at 400 bytes, so a 64 KiB line does not flood the log. The full length is
// still reported.
std::string excerpt(const std::string& input) {
  constexpr std::size_t kShown = 400;
  if (input.size() <= kShown) return Quote(input);
  return Quote(input.substr(0, kShown)) + "... (" + std::to_string(input.size()) + " bytes)";
}

class Generator {
 public:
  // All randomness comes from this one engine, so the seed alone determines every input.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Returns a value in 0..n-1. Callers keep n above zero: mutate runs only on non-empty text.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // below(100) lies in 0..99, so the result is true in exactly percent out of 100 cases.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  template <std::size_t N>
  std::string pick(const std::array<std::string_view, N>& items) {
    return std::string(items[below(N)]);
  }

  // The length ranges from 0 to max inclusive. In half the strings, 80% of the bytes come from
  // characters the parser treats specially; all other bytes are uniform over 0-255.
  std::string randomBytes(std::size_t max) {
    static constexpr std::string_view kBiased = "\n\r\t :=#!/.\\[]\"0123456789AZaz_-";
    std::string s(below(max + 1), '\0');
    const bool biased = chance(50);
    for (char& c : s)
      c = biased && chance(80) ? kBiased[below(kBiased.size())] : static_cast<char>(below(256));
    return s;
  }

  std::string port() {
    static constexpr std::array<std::string_view, 14> kFixed = {
        "0",      "1",  "65535", "65536", "080", "+80",
        "-1",     "",   " ",     "0x50",  "1e3", "99999999999999999999",
        "\u0661", "8 0"};
    // Half the time an edge value is used; otherwise a number below 70000 is drawn, a range that
    // reaches past 65535.
    if (chance(50)) return pick(kFixed);
    return std::to_string(below(70000));
  }

  std::string json() {
    static constexpr std::array<std::string_view, 18> kFragments = {
        "[]",       "[\"a\",\"b\"]", "[",      "[\"a\"",        "[1]",           "{}",
        "null",     "\"x\"",         "[null]", "[\"\\ud800\"]", "[\"\\u0000\"]", "[[]]",
        "[\"a\",]", "1e999",         "-",      "[true,false]",  "[\"\xff\"]",    "[\"a\"] x"};
    if (chance(10)) {
      const std::size_t depth = below(30000) + 1;
      // For example, depth 5 gives "[[[[[" followed by five closers, or by two (5/2) so the
      // brackets stay unbalanced.
      return std::string(depth, '[') + std::string(chance(50) ? depth : depth / 2, ']');
    }
    return pick(kFragments);
  }

  std::string word() {
    static constexpr std::array<std::string_view, 22> kWords = {
        ".",   "..",    "/",      "./x",   "../../..", "\\",      "a:b", "::::",
        "//",  "cache", "vesk0",  "net-1", "alpine",   "a/b",     "x=y", "=",
        "A=1", "A:b=c", ".:/src", "~/d",   "C:\\x",    "\xc0\x80"};
    if (chance(20)) return randomBytes(12);
    return pick(kWords);
  }

  // Mostly arguments the instruction accepts, so that files get past their first lines.
  std::string argument(std::string_view instruction) {
    static constexpr std::array<std::string_view, 6> kSides = {"80",    "08080", " 443 ",
                                                               "65535", "1",     "3000"};
    // START_WITH always gets JSON, valid or not, so the decoder is exercised on every such line.
    if (instruction == "START_WITH") return json();
    if (chance(15)) {
      std::string arg = word();
      while (chance(30))
        arg += pick(std::array<std::string_view, 4>{" ", ":", "=", "\t"}) + word();
      return arg;
    }
    if (instruction == "OPEN_PORT") {
      const std::string host = chance(70) ? pick(kSides) : port();
      const std::string container = chance(70) ? pick(kSides) : port();
      const std::string address = chance(20) ? std::string(pick(std::array<std::string_view, 3>{
                                                   "127.0.0.1:", "0.0.0.0:", "1.2.3:"}))
                                             : "";
      const std::string protocol =
          chance(20) ? std::string(pick(std::array<std::string_view, 3>{"/udp", "/tcp", "/x"}))
                     : "";
      // The " : " and "::" joins try blanks around the colon and a doubled colon.
      return address + host + pick(std::array<std::string_view, 4>{":", " : ", ":", "::"}) +
             container + protocol;
    }
    if (instruction == "NAME")
      return pick(std::array<std::string_view, 3>{"web", "caf\u00e9", "x#1"});
    if (instruction == "NETWORK") return pick(std::array<std::string_view, 3>{"net-1", "b_2", "A"});
    if (instruction == "SET_ENV")
      return pick(std::array<std::string_view, 4>{"A=1", "PATH=/bin:/usr/bin", "A:b=c", "K= v"});
    if (instruction == "VOLUME")
      return pick(std::array<std::string_view, 5>{"/data", "cache:/c", "./db:/var/lib/db",
                                                  "../x : y", "data"});
    // COPY, SET_WORKDIR and EXECUTE take any path-like text.
    return pick(std::array<std::string_view, 6>{".", "./src", "../x", "/a/../b", "\\w\\x", "a b"});
  }

  std::string line() {
    // Repeatable instructions dominate so that longer files are not cut short by repeats.
    static constexpr std::array<std::string_view, 4> kRepeatable = {"EXECUTE", "SET_ENV",
                                                                    "OPEN_PORT", "VOLUME"};
    static constexpr std::array<std::string_view, 5> kOnce = {"NAME", "COPY", "SET_WORKDIR",
                                                              "NETWORK", "START_WITH"};
    static constexpr std::array<std::string_view, 8> kOddInstructions = {
        "FROM", "use_image", "#", "!!", "", "USE_IMAGE", "USE_IMAGE ", "EXECUTE\u00a0"};
    static constexpr std::array<std::string_view, 3> kSeparators = {" ", "\t", "  \t "};
    static constexpr std::array<std::string_view, 5> kOddSeparators = {"", "\u00a0", ":", " \u3000",
                                                                       "\v"};
    if (chance(3)) return longLine();
    const std::size_t roll = below(100);
    // The roll splits the draws 60/33/7 among repeatable, once-only and malformed instructions.
    const std::string instruction = roll < 60   ? pick(kRepeatable)
                                    : roll < 93 ? pick(kOnce)
                                                : pick(kOddInstructions);
    const std::string separator = chance(95) ? pick(kSeparators) : pick(kOddSeparators);
    return (chance(20) ? " " : "") + instruction + separator + argument(instruction);
  }

  // Lines around the 64 KiB buffer edge, with and without a carriage return.
  std::string longLine() {
    // The size falls between 65533 and 65537. Either the line is padded with 'x' to the full size,
    // or it is padded to one byte less and a carriage return is added, so the total is always size
    // and only the last byte differs.
    const std::size_t size = 65533 + below(5);
    std::string s = pick(std::array<std::string_view, 3>{"EXECUTE ", "# ", "USE_IMAGE "});
    s.resize(size - (chance(50) ? 1 : 0), 'x');
    if (s.size() < size) s += '\r';
    return s;
  }

  std::string file() {
    // "\n" and "\r\n" appear twice each, so they are drawn twice as often as the other ends.
    static constexpr std::array<std::string_view, 6> kEnds = {"\n",   "\r\n", "\n",
                                                              "\r\n", "\n\n", "\r"};
    // Most files begin with a valid image line, so the lines after it are checked rather than the
    // file failing for a missing USE_IMAGE.
    std::string text = chance(80) ? "USE_IMAGE alpine\n" : "";
    const std::size_t lines = below(12);
    for (std::size_t i = 0; i < lines; ++i)
      text += line() + pick(kEnds);
    const std::size_t mutations = chance(50) ? 0 : below(3) + 1;
    // Truncation can empty the text, and mutate needs at least one byte to pick a position.
    for (std::size_t i = 0; i < mutations && !text.empty(); ++i)
      mutate(text);
    return text;
  }

  void mutate(std::string& text) {
    static constexpr std::array<std::string_view, 8> kInserts = {
        "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string_view("\0", 1), ":",
        "=",    "\n"};
    const std::size_t at = below(text.size());
    switch (below(5)) {
      case 0:
        text[at] = static_cast<char>(below(256));
        break;
      case 1:
        text.insert(at, pick(kInserts));
        break;
      case 2:
        text.erase(at, below(16) + 1);
        break;
      case 3: {
        // Case 3 duplicates the line holding at. For "ab\ncd\n" with at 4: start is 2, from is 3,
        // the line end is at 5, and inserting "cd\n" at 3 gives "ab\ncd\ncd\n".
        const std::size_t start = text.rfind('\n', at);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        text.insert(from, text.substr(from, text.find('\n', at) - from) + "\n");
        break;
      }
      default:
        // Since at is below the size, this always drops at least the last byte.
        text.resize(at);
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Parses inputs from make until a limit is reached. The first input that breaks a promise fails
// the test, and the failure reports its seed, iteration and excerpt.
template <typename Make>
void fuzz(std::uint64_t seed, Make make) {
  Generator gen(seed);
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  int i = 0;
  for (; i < kMaxIterations && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string input = make(gen);
    // The directory is only the base that relative paths in the file resolve against.
    const std::string bad = violation(ParseString("/home/dev/proj", input));
    if (!bad.empty()) {
      ADD_FAILURE() << "seed " << seed << ", iteration " << i << ": " << bad
                    << "\ninput: " << excerpt(input);
      return;
    }
  }
  std::printf("seed %llu: %d inputs\n", static_cast<unsigned long long>(seed), i);
}

TEST(ParseFuzz, RandomBytes) {
  fuzz(kSeed, [](Generator& g) {
    // Half the inputs start with a valid image line, so the random bytes reach the checks that
    // follow it.
    std::string text = g.chance(50) ? "USE_IMAGE a\n" : "";
    return text + g.randomBytes(512);
  });
}

TEST(ParseFuzz, MutatedFiles) {
  fuzz(kSeed + 1, [](Generator& g) { return g.file(); });
}

}  // namespace
}  // namespace vesk::veskfile
