// Helpers for the Win32 side of the seams: UTF-16 strings and error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/wide.h"

namespace vesk::desktop::win {

using ::vesk::win::U;
using ::vesk::win::W;

/// The system's text for an error code, without the final line break.
std::string ErrorText(DWORD code);

/// "op subject: text of GetLastError()"; subject may be empty.
Error LastError(std::string_view op, std::string_view subject = {});

/// Every later LoadLibrary without a full path looks in the system folder only, never in the
/// program's folder or the current one (a program started from Downloads finds whatever was saved
/// there). The program's own imports are restricted by its load configuration; each program
/// calls this first thing.
void RestrictDllSearch();

/// The system folder (GetSystemDirectoryW), without a trailing separator; empty on failure.
std::string SystemDir();

/// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vesk::desktop::win
