/*
 * Builds the script that lets a page call host functions and runs those calls on the host side.
 * Glue gives the page window.__vesk, which numbers each call, keeps its promise callbacks by id
 * and posts {id,name,args} as JSON text. Stub defines one global per bound name that forwards to
 * window.__vesk. Handle parses such a message, runs the bound function and emits a settle script
 * carrying the same id.
 */
#include "webview/bind.h"

#include <fmt/format.h>

namespace vesk::webview {

std::string Bindings::Glue(std::string_view post) {
  // Doubled braces are fmt escapes; only the single {} takes post. The early return keeps an
  // existing window.__vesk and its pending calls.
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
  // JSON quoting makes the name a valid property key and argument alike: save becomes
  // window["save"].
  const std::string quoted = ToJSONText(name);
  return fmt::format("window[{0}] = (...args) => window.__vesk.call({0}, args);\n", quoted);
}

bool Bindings::Handle(std::string_view message,
                      std::function<void(std::string script)> emit) const {
  // With exceptions off, malformed text yields a discarded value, which fails is_object and
  // returns false.
  nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() ||
      !call.contains("name") || !call["name"].is_string()) {
    return false;
  }
  const auto id = call["id"].get<long long>();
  const auto name = call["name"].get<std::string>();
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::array();
  Answer answer = [id, emit = std::move(emit)](Result<std::string> out) {
    if (out) {
      // *out is already JSON text and is inserted as a literal; an error goes in as a quoted
      // string that becomes the Error's message.
      emit(fmt::format("window.__vesk.settle({}, true, {});", id, *out));
    } else {
      emit(fmt::format("window.__vesk.settle({}, false, {});", id,
                       ToJSONText(out.error().message())));
    }
  };
  auto it = fns_.find(name);
  if (it == fns_.end()) {
    // An unknown name still settles its promise by rejecting it, so the page never waits forever.
    answer(Fail(Errorf("no function {} is bound", name)));
  } else {
    it->second(args, std::move(answer));
  }
  return true;
}

}  // namespace vesk::webview
