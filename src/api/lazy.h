// The forwarders' common part (libraries.h): one handle per library, opened once, and the lookup
// of each function in it. A library or function that cannot be found ends the program with the
// loader's message, which is what starting a program linked against it would have done.
#pragma once

#include <string>

namespace vesk::api::lazy {

enum class Library { kCurl, kArchive };

/// The library's handle, opened on first use; nullptr with the loader's message in *error.
void* Open(Library lib, std::string* error);
/// The named function of the library; never returns when it cannot be had.
void* Symbol(Library lib, const char* name);

template <typename F>
F Resolve(Library lib, const char* name) {
  return reinterpret_cast<F>(Symbol(lib, name));
}

}  // namespace vesk::api::lazy

// Defines the C function NAME with the parameters PARAMS as a call of the library's own, passing
// ARGS. The name stands in parentheses so that a function-like macro of the library's header (curl
// wraps some calls in type checks) does not expand.
#define VESK_LAZY_FORWARD(lib, ret, name, params, args)                                 \
  extern "C" ret(name) params {                                                         \
    static const auto real = ::vesk::api::lazy::Resolve<decltype(&(name))>(lib, #name); \
    return real args;                                                                   \
  }
