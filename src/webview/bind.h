// The binding protocol between a page and the host, the same for every host. The page calls a
// bound name and gets a promise; the call travels as one text message {"id","name","args"}; the
// host runs the function and answers with a script that settles promise `id` with the JSON value
// or rejects it with the error's text. Holds the table of bound functions; no locks: it is used
// only on the window thread.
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

/// A bound function: the page's arguments as a JSON array in, the result as JSON text out.
using Binding = std::function<Result<std::string>(const nlohmann::json& args)>;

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

template <typename R>
Result<std::string> Reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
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

template <typename R, typename... A>
Binding Adapt(std::function<R(A...)> fn) {
  return [fn = std::move(fn)](const nlohmann::json& args) -> Result<std::string> {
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
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(values));
      return std::string("null");
    } else {
      return Reply(std::apply(fn, std::move(values)));
    }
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

class Bindings {
 public:
  void Add(const std::string& name, Binding fn) { fns_[name] = std::move(fn); }

  /// The script that gives the page window.__vesk; `post` is a JavaScript expression of the
  /// function that sends one text message to the host.
  static std::string Glue(std::string_view post);
  /// The script that defines the page's global function `name`.
  static std::string Stub(const std::string& name);
  /// Runs the call a page message asks for and returns the script that settles its promise;
  /// empty when the message is not a call.
  std::string Handle(std::string_view message) const;

 private:
  std::map<std::string, Binding> fns_;
};

}  // namespace vesk::webview
