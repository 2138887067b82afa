// Error values: every fallible operation returns Result<T>. An Error carries its full message,
// the cause it wraps (if any) and an identity, so a distinguished error defined once (for example
// "network not found") can be recognised with Is() however many contexts were put in front of it.
// Each layer adds its own prefix with Wrap ("network setup: <cause>"), so the final message reads
// like a path through the code. A dropped Result or Status does not compile (util_nodiscard_check
// proves it); one dropped on purpose goes through IgnoreError(result, "why") or a commented
// (void). No exception leaves a module.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

class [[nodiscard]] Error {
 public:
  /// A new error with the given message and no cause.
  explicit Error(std::string message);
  /// An error whose message already contains the cause's text; the cause stays reachable.
  Error(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }
  /// The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  /// True when this error or any cause it wraps is `target` itself (identity, not text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

/// A value or the error that stopped it. A class of its own rather than an alias of
/// std::expected, because only a class carries [[nodiscard]] to every function returning it: a
/// call that drops one does not compile (warnings are fatal). Drop one on purpose with
/// IgnoreError.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

/// Success, or the error that stopped the operation; see Result.
class [[nodiscard]] Status : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Status(const Base& b) : Base(b) {}
  Status(Base&& b) : Base(std::move(b)) {}
};

/// Drops a result whose failure changes nothing for the caller (best-effort clean-up and the
/// like); `why` says so at the call site.
template <typename T>
void IgnoreError(const Result<T>& result, [[maybe_unused]] std::string_view why) {
  static_cast<void>(result);
}
inline void IgnoreError(const Status& status, [[maybe_unused]] std::string_view why) {
  static_cast<void>(status);
}

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

/// A fresh error from a {fmt} format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

/// "context: cause", keeping the cause for Is().
Error Wrap(const Error& cause, std::string_view context);

/// An error from an errno value in the platform's style: "op path: no such file or directory".
/// `subject` may be empty ("op: message").
Error SysError(std::string_view op, std::string_view subject, int errnum);

/// The lower-case text of an errno value, e.g. "permission denied".
std::string ErrnoText(int errnum);

#if !defined(_WIN32)
/// ErrnoText into buf, cut to fit and always terminated, with no allocation and no locale: for a
/// process that may make only async-signal-safe calls. Returns the text's length.
std::size_t ErrnoTextInto(int errnum, char* buf, std::size_t size);
#endif

}  // namespace vesk
