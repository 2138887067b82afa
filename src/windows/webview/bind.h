// The binding protocol between a page and the host, the same for every host. The page calls a
// bound name and gets a promise; the call travels as one text message {"id","name","args"}; the
// host runs the function on the window thread and answers with a script that settles promise
// `id` with the JSON value or rejects it with the error's text. A function answers at once
// (Typed) or later from a background task (Later). Holds the table of bound functions; no locks:
// it is used only on the window thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace vesk::webview {

/// Settles one call: the result as JSON text, or an error that rejects the promise. Callable once,
/// from any thread.
using Answer = std::function<void(Result<std::string>)>;
/// A bound function: the page's arguments as a JSON array, and the answer to give.
using Binding = std::function<void(const nlohmann::json& args, Answer answer)>;

/// A result that is already JSON text (for records whose key order matters).
struct RawJSON {
  std::string text;
};

/// The JSON text of a value; invalid UTF-8 becomes U+FFFD instead of failing.
template <typename T>
std::string ToJSONText(const T& v) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text;
  } else {
    return nlohmann::ordered_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
template <>
struct IsResult<Status> : std::true_type {};

}  // namespace detail

/// The answer for a value: a Result's error rejects, anything else becomes its JSON text.
template <typename R>
Result<std::string> Reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (detail::IsResult<T>::value) {
    if (!r) return Fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return std::string("null");
    } else {
      return ToJSONText(*r);
    }
  } else {
    return ToJSONText(r);
  }
}

namespace detail {

template <typename... A>
Result<std::tuple<std::decay_t<A>...>> Decode(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < sizeof...(A)) {
    return Fail(Errorf("want {} arguments", sizeof...(A)));
  }
  std::tuple<std::decay_t<A>...> values;
  try {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(values) = args[I].template get<std::decay_t<A>>()), ...);
    }
    (std::index_sequence_for<A...>{});
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("arguments: {}", e.what()));
  }
  return values;
}

template <typename R, typename... A>
Binding Adapt(std::function<R(A...)> fn) {
  return [fn = std::move(fn)](const nlohmann::json& args, Answer answer) {
    auto values = Decode<A...>(args);
    if (!values) return answer(Fail(values.error()));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(*values));
      answer(std::string("null"));
    } else {
      answer(Reply(std::apply(fn, std::move(*values))));
    }
  };
}

template <typename... A>
Binding AdaptLater(std::function<void(Answer, A...)> fn) {
  return [fn = std::move(fn)](const nlohmann::json& args, Answer answer) {
    auto values = Decode<A...>(args);
    if (!values) return answer(Fail(values.error()));
    std::apply([&](auto&&... v) { fn(std::move(answer), std::move(v)...); }, std::move(*values));
  };
}

}  // namespace detail

/// A Binding from a C++ function: the page's arguments are decoded into its parameter types (a
/// missing or mistyped argument rejects the call); its result resolves the promise: nothing gives
/// null, a Result rejects with the error's text or resolves with the value.
template <typename F>
Binding Typed(F fn) {
  return detail::Adapt(std::function(std::move(fn)));
}

/// A Binding whose function gets the Answer first and settles the promise when it is done, for
/// work that must not hold the window thread (it hands the answer to a background task).
template <typename F>
Binding Later(F fn) {
  return detail::AdaptLater(std::function(std::move(fn)));
}

class Bindings {
 public:
  void Add(const std::string& name, Binding fn) { fns_[name] = std::move(fn); }

  /// The script that gives the page window.__vesk; `post` is a JavaScript expression of the
  /// function that sends one text message to the host.
  static std::string Glue(std::string_view post);
  /// The script that defines the page's global function `name`.
  static std::string Stub(const std::string& name);
  /// Runs the call a page message asks for; emit receives the script that settles its promise,
  /// at once or later and from any thread. False when the message is not a call.
  bool Handle(std::string_view message, std::function<void(std::string script)> emit) const;

 private:
  std::map<std::string, Binding> fns_;
};

}  // namespace vesk::webview
