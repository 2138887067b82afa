// libcurl's functions that this program calls, forwarded to the library opened on first use
// (libraries.h).
#include <curl/curl.h>

#include <cstdarg>

#include "api/lazy.h"

namespace {
// The library each forward below is resolved from.
constexpr auto kCurl = vesk::api::lazy::Library::kCurl;
}  // namespace

// Each forward gives the library, the return type, the name, the parameter list and the arguments
// handed on to the library's own function of that name.
VESK_LAZY_FORWARD(kCurl, CURLcode, curl_global_init, (long flags), (flags))
VESK_LAZY_FORWARD(kCurl, CURL*, curl_easy_init, (void), ())
VESK_LAZY_FORWARD(kCurl, void, curl_easy_cleanup, (CURL * curl), (curl))
VESK_LAZY_FORWARD(kCurl, CURLcode, curl_easy_perform, (CURL * curl), (curl))
VESK_LAZY_FORWARD(kCurl, CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask))
VESK_LAZY_FORWARD(kCurl, const char*, curl_easy_strerror, (CURLcode code), (code))
VESK_LAZY_FORWARD(kCurl, char*, curl_easy_escape, (CURL * curl, const char* string, int length),
                  (curl, string, length))
VESK_LAZY_FORWARD(kCurl, void, curl_free, (void* p), (p))
VESK_LAZY_FORWARD(kCurl, curl_slist*, curl_slist_append, (curl_slist * list, const char* data),
                  (list, data))
VESK_LAZY_FORWARD(kCurl, void, curl_slist_free_all, (curl_slist * list), (list))
VESK_LAZY_FORWARD(kCurl, CURLM*, curl_multi_init, (void), ())
VESK_LAZY_FORWARD(kCurl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
VESK_LAZY_FORWARD(kCurl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* curl),
                  (multi, curl))
VESK_LAZY_FORWARD(kCurl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* curl),
                  (multi, curl))
VESK_LAZY_FORWARD(kCurl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running),
                  (multi, running))
VESK_LAZY_FORWARD(kCurl, CURLMcode, curl_multi_poll,
                  (CURLM * multi, curl_waitfd extra[], unsigned int count, int timeout_ms,
                   int* ready),
                  (multi, extra, count, timeout_ms, ready))
VESK_LAZY_FORWARD(kCurl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
VESK_LAZY_FORWARD(kCurl, const char*, curl_multi_strerror, (CURLMcode code), (code))

// The two variadic calls take exactly one more argument, whose type the option's number range
// tells, as libcurl itself reads it.
extern "C" CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  // A function-local static, so the lookup runs once, on the first call, and later calls reuse the
  // pointer.
  static const auto real =
      vesk::api::lazy::Resolve<decltype(&(curl_easy_setopt))>(kCurl, "curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // libcurl numbers its options from a base per argument type, so the range alone tells which type
  // to read. Reading the wrong one from the va_list is undefined behaviour, for example a
  // curl_off_t read as a long where the two differ in size.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callback options are read as a function pointer, as data pointers and function pointers need
    // not share a representation.
    rc = real(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    // Options from the blob base upward are passed as a pointer.
    rc = real(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  static const auto real =
      vesk::api::lazy::Resolve<decltype(&(curl_easy_getinfo))>(kCurl, "curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  // Every info query takes exactly one pointer to where the answer goes, so a single void* is read
  // and passed on whatever it points to.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}
