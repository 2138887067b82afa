// Randomised compose files: whatever the bytes, the reader and the normalisation return a model
// or an error with a message, and never crash or hang.
#include "support/fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/interpolate.h"
#include "compose/normalise.h"
#include "compose/order.h"
#include "compose/yaml.h"

namespace vesk::compose {
namespace {

// Two valid compose files are mutated with the listed tokens. The tokens cover YAML structure,
// anchors, merge keys, quoting, null forms and interpolation markers.
TEST(ComposeFuzz, ReadAndNormalise) {
  const std::vector<std::string> samples = {
      "services:\n  web:\n    image: a:${T:-1}\n    ports: [\"127.0.0.1:80:80/udp\", 90-91]\n"
      "    depends_on: {db: {condition: service_healthy}}\n  db:\n    image: d\n"
      "    healthcheck: {test: [CMD, x], interval: 1s}\nvolumes: {v: {}}\n",
      "x-a: &a {image: b}\nservices:\n  s:\n    <<: *a\n    volumes: [\"v:/v:ro\", {type: tmpfs, "
      "target: /t, tmpfs: {size: 1m}}]\n    environment: [A, B=1]\n",
  };
  const std::string_view tokens[] = {":",  "- ",   "{", "}",  "[",    "]", "&x", "*x",       "<<",
                                     "${", "\n  ", "'", "\"", "null", "~", "$$", "services:"};
  // Every variable looks up to "1", so interpolation always has a value, even for
  // required-variable forms.
  const Lookup env = [](const std::string&) { return std::optional<std::string>("1"); };
  // The check returns an empty string for every outcome it accepts, whether a model or an error.
  // It returns text only when an error has an empty message. The fixed seed makes runs repeatable.
  testing::Fuzz(
      0x636f6d706f7365, [&](testing::FuzzGen& gen) { return gen.Mutated(samples, tokens); },
      [&](const std::string& input) -> std::string {
        auto root = ParseYAML(input, "f");
        if (!root) return root.error().message().empty() ? "empty error" : "";
        if (auto st = InterpolateTree(*root, env); !st) return "";
        auto p = Normalise(*root, {.name = "p", .workdir = "/nonexistent", .lookup = env});
        if (!p) return p.error().message().empty() ? "empty error" : "";
        // StartOrder runs only on a model that passes Check; its result is ignored, so the input
        // is only checked for returning.
        if (Check(*p)) IgnoreError(StartOrder(*p), "only that it returns");
        return "";
      });
}

}  // namespace
}  // namespace vesk::compose
