/*
 * Runs HTTP transfers on libcurl in two ways: Get performs a request to completion and buffers the
 * reply body up to a limit, while Open returns a stream whose transfer, on its own multi handle,
 * advances only when Head or Read is called. Both start from Prepare, which builds a Setup (easy
 * handle, header list, error buffer, upload source) that must outlive the transfer because curl
 * keeps pointers into it. HeaderCallback feeds every header line to a HeadParser, which keeps only
 * the last hop of a redirect chain. FillStatus then completes the status code and reason phrase,
 * and UploadCallback feeds request bodies from memory or by pread from a file region.
 */
#include "api/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vesk::api {
namespace {

// A paused transfer keeps at most this much unread; the network waits for the unpacker.
constexpr std::size_t kStreamHighWater = 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
constexpr const char* kSystemCAPath = "/etc/ssl/certs";
// A transfer slower than 1 byte a second for a minute is dead.
constexpr long kLowSpeedSeconds = 60;

// curl_global_init may not run on two threads at once, so it runs once per process, before the
// first handle is made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return std::string(s);
}

// The URL without its query, which may carry signed tokens after a redirect.
std::string Shown(const std::string& url) {
  return url.substr(0, url.find('?'));
}

// Collects status line and headers, starting afresh at every hop of a redirect.
struct HeadParser {
  HttpResponse* resp;
  bool done = false;
  long hop_status = 0;

  void Line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      resp->headers.clear();
      resp->reason.clear();
      done = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) resp->reason = Trimmed(line.substr(sp + 1));
      // The reason text begins with the code, and atol stops at the space: "HTTP/1.1 301 Moved
      // Permanently" gives reason "301 Moved Permanently" and hop_status 301.
      hop_status = std::atol(resp->reason.c_str());
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The end of a hop's headers; a redirect is followed, so only another hop is final.
      const bool redirect =
          hop_status >= 300 && hop_status < 400 && resp->headers.contains("location");
      // A 302 with a Location header leaves done false at its blank line, so Head keeps driving
      // the transfer until the followed hop's blank line; a 302 without Location counts as final.
      if (Trimmed(line).empty() && !redirect) done = true;
      return;
    }
    // Names are lower-cased for HttpResponse::Header, and only the first colon splits, so a
    // Location URL with a port stays whole; a repeated name keeps its last value.
    resp->headers[Lower(std::string(line.substr(0, colon)))] = Trimmed(line.substr(colon + 1));
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  static_cast<HeadParser*>(user)->Line(std::string_view(data, size * n));
  return size * n;
}

// Sockets are opened close-on-exec in the same call: a child the daemon starts meanwhile on
// another thread must not inherit a registry connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// What an upload reads its body from; lives in Setup, whose address the transfer keeps.
struct UploadSource {
  std::string memory;
  std::size_t taken = 0;
  FileBody file;
  bool from_file = false;
  // errno of a failed file read, kept because curl only sees an abort; Get reports it.
  int error = 0;
};

size_t UploadCallback(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  const std::size_t want = size * n;
  if (!src->from_file) {
    // Once taken reaches the size, k is 0, and returning 0 tells curl the body is complete.
    const std::size_t k = std::min(want, src->memory.size() - src->taken);
    std::memcpy(buf, src->memory.data() + src->taken, k);
    src->taken += k;
    return k;
  }
  const std::size_t k = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(want), src->file.length));
  if (k == 0) return 0;
  for (;;) {
    const ssize_t got = pread(src->file.fd, buf, k, src->file.offset);
    // Only EINTR is retried; a read of 0 bytes before length is used up means the file is shorter
    // than promised and is reported as EIO.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      src->error = got < 0 ? errno : EIO;
      return CURL_READFUNC_ABORT;
    }
    src->file.offset += got;
    src->file.length -= got;
    return static_cast<size_t>(got);
  }
}

// Everything a prepared transfer points into: curl keeps the addresses of the header list, the
// error buffer and the upload source, so a Setup must live as long as its handle; upload sits
// behind a pointer so its address survives moving the Setup.
struct Setup {
  Easy easy;
  List headers;
  // CURLOPT_ERRORBUFFER needs at least CURL_ERROR_SIZE bytes; zero-filled so a transfer that
  // writes nothing leaves an empty text.
  std::string error_buffer = std::string(CURL_ERROR_SIZE, '\0');
  std::unique_ptr<UploadSource> upload;
};

Status SetMethod(CURL* c, const HttpRequest& req, Setup& s) {
  if (req.method.empty() || req.method == "GET") return {};
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return {};
  }
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") {
    return Fail(Errorf("http: unsupported method {}", req.method));
  }
  s.upload = std::make_unique<UploadSource>();
  std::int64_t length = 0;
  if (req.file) {
    s.upload->from_file = true;
    s.upload->file = *req.file;
    length = req.file->length;
  } else if (req.body) {
    s.upload->memory = *req.body;
    length = static_cast<std::int64_t>(req.body->size());
  }
  // An upload with its length known: no chunked encoding, which registries need not accept, and
  // no wait for a "100 Continue" that some never send.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, UploadCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, s.upload.get());
  // CUSTOMREQUEST replaces the PUT verb that CURLOPT_UPLOAD implies, so POST and PATCH go out
  // under their own names.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  return {};
}

Result<Setup> Prepare(const HttpRequest& req, const std::optional<std::string>& ca) {
  GlobalInit();
  Setup s;
  s.easy.reset(curl_easy_init());
  if (!s.easy) return Fail(Error("curl: cannot create a handle"));
  CURL* c = s.easy.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Registries are spoken to over TLS only; a build's ADD may name plain http.
  const char* protocols = req.plain_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Reason phrases are part of the messages; HTTP/2 has none.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_buffer.data());
  // 0 sets no overall limit; 90000 ms stops any transfer after a minute and a half, streamed ones
  // included.
  if (req.total_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_limit.count()));
  }
  if (ca) {
    // Added to the system's store rather than replacing it.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, kSystemCAPath);
  }
  if (req.basic) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic->username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic->password.c_str());
  }
  if (req.form) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.form->size()));
    // COPYPOSTFIELDS copies the text, so the request need not outlive the handle; setting the size
    // first makes the copy take exactly that many bytes.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, req.form->c_str());
  }
  if (auto st = SetMethod(c, req, s); !st) return Fail(st.error());
  std::vector<std::string> headers = req.headers;
  // A header with nothing after its colon makes curl drop the Expect header it would otherwise
  // add.
  if (s.upload) headers.emplace_back("Expect:");
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(s.headers.get(), h.c_str());
    if (next == nullptr) return Fail(Error("curl: out of memory"));
    // From the second call on, curl_slist_append returns the same first node; releasing before
    // reset keeps reset from freeing the list it is handed back, and after a failed append the old
    // list stays owned and is freed.
    s.headers.release();
    s.headers.reset(next);
  }
  if (s.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headers.get());
  return s;
}

Error TransferError(const std::string& method, const std::string& url, CURLcode code,
                    const std::string& buffer) {
  // Reading through c_str stops at the first NUL, so the zero-filled buffer yields only the text
  // curl wrote, or nothing.
  const std::string detail = buffer.c_str();
  std::string message = fmt::format("{} {}: {}", method.empty() ? "GET" : method, Shown(url),
                                    detail.empty() ? curl_easy_strerror(code) : detail);
  if (code == CURLE_PEER_FAILED_VERIFICATION) return Error(message, ErrUntrustedCertificate());
  return Error(std::move(message));
}

void FillStatus(CURL* c, HttpResponse& r) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  const std::string code = std::to_string(r.status);
  // A status line without a phrase, such as "HTTP/2 404", leaves reason as the bare code: it
  // becomes "404 Not Found", or just "299" when StatusText knows no phrase.
  if (r.reason.empty() || r.reason == code) {
    const std::string_view text = StatusText(r.status);
    r.reason = text.empty() ? code : code + " " + std::string(text);
  }
}

struct BodySink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

size_t BodyCallback(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Returning fewer bytes than offered makes curl stop with a write error, and overflow lets Get
  // report the size limit instead. With max 4 MiB, a 4 MiB body passes and one byte more fails.
  if (sink->body->size() + size * n > sink->max) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// The easy handle runs inside its own multi handle, driven only from Head and Read through Step.
// Nothing moves between calls, and the body stays in pending_ only about kStreamHighWater ahead of
// the reader.
class CurlStream final : public HttpStream {
 public:
  CurlStream(Setup setup, std::string url) : s_(std::move(setup)), url_(std::move(url)) {
    multi_ = curl_multi_init();
    CURL* c = s_.easy.get();
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &head_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, c);
  }
  ~CurlStream() override {
    // The easy handle must leave the multi handle before that is cleaned up; s_, which frees the
    // easy handle, is destroyed only after this body runs.
    curl_multi_remove_handle(multi_, s_.easy.get());
    curl_multi_cleanup(multi_);
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  Result<const HttpResponse*> Head() override {
    while (!head_.done && !finished_) {
      if (auto st = Step(); !st) return Fail(st.error());
    }
    // An error is reported here only when the head never completed; a transfer that fails later,
    // in the body, still gives its head, and Read reports the failure.
    if (finished_ && result_ != CURLE_OK && !head_.done) {
      return Fail(TransferError("GET", url_, result_, s_.error_buffer));
    }
    FillStatus(s_.easy.get(), resp_);
    return &resp_;
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    while (pending_.size() == taken_ && !finished_) {
      if (auto st = Step(); !st) return Fail(st.error());
    }
    // With nothing unread and the transfer over, 0 marks the end of a successful body, and a
    // failed transfer returns its error on this and every later call.
    if (pending_.size() == taken_) {
      if (result_ != CURLE_OK) return Fail(TransferError("GET", url_, result_, s_.error_buffer));
      return 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - taken_);
    std::memcpy(buf.data(), pending_.data() + taken_, n);
    taken_ += n;
    if (taken_ == pending_.size()) {
      pending_.clear();
      taken_ = 0;
    }
    // A paused transfer resumes once the reader brings the unread part under the mark; curl then
    // delivers again the data it was refused.
    if (paused_ && pending_.size() - taken_ < kStreamHighWater) {
      paused_ = false;
      curl_easy_pause(s_.easy.get(), CURLPAUSE_CONT);
    }
    return n;
  }

 private:
  static size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
    auto* me = static_cast<CurlStream*>(user);
    // With 1 MiB or more unread, the chunk is refused by pausing rather than stored; a chunk
    // arriving below the mark is stored whole, so pending_ can exceed the mark by up to one chunk.
    if (me->pending_.size() - me->taken_ >= kStreamHighWater) {
      me->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    me->pending_.append(data, size * n);
    return size * n;
  }

  Status Step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail(Errorf("GET {}: {}", Shown(url_), curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // There is no wait when something can be returned; otherwise poll sleeps up to one second for
    // socket activity before the caller's loop steps again.
    if (finished_ || pending_.size() > taken_) return {};
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(Errorf("GET {}: {}", Shown(url_), curl_multi_strerror(mc)));
    return {};
  }

  Setup s_;
  std::string url_;
  CURLM* multi_ = nullptr;
  HttpResponse resp_;
  HeadParser head_{&resp_};
  std::string pending_;
  std::size_t taken_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

std::string HttpResponse::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::optional<std::string> ca) : ca_(std::move(ca)) {}

Result<HttpResponse> HttpClient::Get(const HttpRequest& req) const {
  auto setup = Prepare(req, ca_);
  if (!setup) return Fail(setup.error());
  HttpResponse resp;
  HeadParser head{&resp};
  BodySink sink{&resp.body, req.max_body};
  CURL* c = setup->easy.get();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, BodyCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc: an overflow ends in a write error and a failed file read in an abort by
  // callback, and each has its own clearer message.
  if (sink.overflow) {
    return Fail(Errorf("{} {}: reply larger than {} bytes", req.method.empty() ? "GET" : req.method,
                       Shown(req.url), req.max_body));
  }
  if (setup->upload && setup->upload->error != 0) {
    return Fail(SysError("read", "the upload's body", setup->upload->error));
  }
  if (rc != CURLE_OK) return Fail(TransferError(req.method, req.url, rc, setup->error_buffer));
  FillStatus(c, resp);
  return resp;
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const HttpRequest& req) const {
  auto setup = Prepare(req, ca_);
  if (!setup) return Fail(setup.error());
  return std::unique_ptr<HttpStream>(new CurlStream(std::move(*setup), req.url));
}

const Error& ErrUntrustedCertificate() {
  static const Error err("certificate not trusted");
  return err;
}

std::string_view StatusText(long status) {
  // Only these codes have a phrase; any other yields empty text, and FillStatus shows the bare
  // number.
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

}  // namespace vesk::api
