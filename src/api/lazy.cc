/*
 * Keeps one loader handle per library, opened at most once through call_once however many threads
 * ask first. A failed open stores the loader's message, and because the call_once lambda returned
 * normally it is not run again, so every later caller gets the same message. Symbol turns any
 * failure into an abort with that message. LoadLibraries only reports it, so both libraries can be
 * checked at start-up before any forwarder needs one.
 */
#include "api/lazy.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/libraries.h"

namespace vesk::api {
namespace lazy {
namespace {

struct Loaded {
  std::once_flag once;
  void* handle = nullptr;
  std::string error;
};

// Any value other than kCurl selects the archive state; both statics live for the whole program,
// so no handle is ever closed.
Loaded& State(Library lib) {
  static Loaded curl, archive;
  return lib == Library::kCurl ? curl : archive;
}

const char* SoName(Library lib) {
  return lib == Library::kCurl ? "libcurl.so.4" : "libarchive.so.13";
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void* Open(Library lib, std::string* error) {
  Loaded& s = State(lib);
  std::call_once(s.once, [&s, lib] {
    // Resolved at once and kept out of the global scope: nothing else is to bind to it.
    s.handle = dlopen(SoName(lib), RTLD_NOW | RTLD_LOCAL);
    if (s.handle == nullptr) {
      const char* why = dlerror();
      s.error = why != nullptr ? why : SoName(lib);
    }
  });
  if (s.handle == nullptr && error != nullptr) *error = s.error;
  return s.handle;
}

void* Symbol(Library lib, const char* name) {
  std::string error;
  void* handle = Open(lib, &error);
  if (handle == nullptr) Die("error while loading shared libraries: " + error);
  void* fn = dlsym(handle, name);
  if (fn == nullptr) Die(std::string("symbol lookup error: ") + SoName(lib) + ": " + name);
  return fn;
}

}  // namespace lazy

Status LoadLibraries() {
  for (const auto lib : {lazy::Library::kCurl, lazy::Library::kArchive}) {
    std::string error;
    if (lazy::Open(lib, &error) == nullptr) {
      return Fail(Errorf("error while loading shared libraries: {}", error));
    }
  }
  return {};
}

}  // namespace vesk::api
