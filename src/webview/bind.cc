/*
 * Builds the page-side scripts of the binding protocol and answers one call message. Glue installs
 * window.__vesk, whose call numbers each request and parks its promise in a map until settle finds
 * it by id. Stub makes a global name that forwards to call. Handle parses the message, runs the
 * bound function and returns the settle script.
 */
#include "webview/bind.h"

#include <fmt/format.h>

namespace vesk::webview {

std::string Bindings::Glue(std::string_view post) {
  // Braces are doubled for fmt. The early return keeps a second injection from replacing the map
  // of promises still waiting.
  return fmt::format(R"JS((function () {{
  if (window.__vesk) return;
  const post = {};
  let next = 1;
  const waiting = new Map();
  window.__vesk = {{
    call(name, args) {{
      return new Promise((resolve, reject) => {{
        const id = next++;
        waiting.set(id, {{ resolve, reject }});
        post(JSON.stringify({{ id, name, args }}));
      }});
    }},
    settle(id, ok, value) {{
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      if (ok) w.resolve(value); else w.reject(new Error(value));
    }},
  }};
}})();
)JS",
                     post);
}

std::string Bindings::Stub(const std::string& name) {
  const std::string quoted = ToJSONText(name);
  return fmt::format("window[{0}] = (...args) => window.__vesk.call({0}, args);\n", quoted);
}

std::string Bindings::Handle(std::string_view message) const {
  // Parsing without exceptions gives a discarded value on bad text, which fails is_object and
  // returns empty.
  nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() ||
      !call.contains("name") || !call["name"].is_string()) {
    return {};
  }
  const auto id = call["id"].get<long long>();
  const auto name = call["name"].get<std::string>();
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::array();
  // Starts as a rejection, so an unbound name still settles its promise.
  Result<std::string> out = Fail(Errorf("no function {} is bound", name));
  if (auto it = fns_.find(name); it != fns_.end()) out = it->second(args);
  // *out is already JSON text and is spliced in unquoted; only the error text is quoted.
  if (out) return fmt::format("window.__vesk.settle({}, true, {});", id, *out);
  return fmt::format("window.__vesk.settle({}, false, {});", id, ToJSONText(out.error().message()));
}

}  // namespace vesk::webview
