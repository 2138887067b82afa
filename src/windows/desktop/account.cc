/*
 * Talks JSON over HTTP to the account service. Every request is built by Request from the base
 * URL, the client's time limit and a body cap, and is sent through the shared HttpClient. Each
 * reply is decoded into one flat structure of email, token and error. Login and registration share
 * postAccount and differ only in path. AccountEmail and LogoutAccount send the token as a bearer
 * header. Failures become the two exported errors or the service's own error text.
 */
#include "desktop/account.h"

#include "desktop/text.h"
#include "util/gojson.h"
#include "util/jsondecode.h"

#ifndef VESK_ACCOUNT_URL
#define VESK_ACCOUNT_URL "https://account.vesk.dev"
#endif

namespace vesk::desktop {
namespace {

// 1 MiB, set as maxBody on every request.
constexpr std::size_t kMaxBody = 1048576;

const Error kUnavailable("unavailable");
const Error kUnauthorized("unauthorized");

struct accountResponse {
  std::string Email;
  std::string Token;
  std::string Error;
};

// A reply that does not decode leaves every field empty.
accountResponse Decode(const std::string& body) {
  accountResponse r;
  const auto value = json::Parse(body);
  if (!value ||
      !json::DecodeObject(*value, {json::Str("email", r.Email), json::Str("token", r.Token),
                                   json::Str("error", r.Error)})) {
    return {};
  }
  return r;
}

}  // namespace

// Exported as references to these single objects, so callers can match the errors against them.
const Error& ErrUnavailable = kUnavailable;
const Error& ErrUnauthorized = kUnauthorized;

std::string AccountBaseURL(Environment& env) {
  std::string url = env.Getenv("VESK_ACCOUNT_URL");
  if (url.empty()) url = VESK_ACCOUNT_URL;
  // Trailing slashes are dropped so that appending a path such as "/api/me" gives exactly one
  // slash.
  while (url.ends_with('/'))
    url.pop_back();
  return url;
}

HttpRequest AccountClient::Request(std::string method, const std::string& path) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = base_ + path;
  req.timeout = limit_;
  req.maxBody = kMaxBody;
  return req;
}

Result<Account> AccountClient::postAccount(const std::string& path, const std::string& email,
                                           const std::string& password) {
  HttpRequest req = Request("POST", path);
  json::Writer body(false);
  // Only the email is trimmed; the password is sent exactly as given.
  body.BeginObject()
      .Key("email")
      .String(TrimSpace(email))
      .Key("password")
      .String(password)
      .EndObject();
  req.body = body.Take();
  req.headers = {{"Content-Type", "application/json"}};
  const auto reply = http_.Do(req);
  // A transport failure is reported as unavailable, without its own text.
  if (!reply) return Fail(kUnavailable);
  const accountResponse r = Decode(reply->body);
  // An error field from the service takes precedence over any status, so its text is returned even
  // on a 200.
  if (!r.Error.empty()) return Fail(Error(r.Error));
  if (reply->status == 200 && !r.Token.empty() && !r.Email.empty()) {
    return Account{r.Email, r.Token};
  }
  return Fail(kUnavailable);
}

Result<Account> AccountClient::LoginAccount(const std::string& email, const std::string& password) {
  return postAccount("/api/login", email, password);
}

Result<Account> AccountClient::RegisterAccount(const std::string& email,
                                               const std::string& password) {
  return postAccount("/api/register", email, password);
}

Result<std::string> AccountClient::AccountEmail(const std::string& token) {
  // An empty or all-space token fails locally, without a request.
  if (TrimSpace(token).empty()) return Fail(kUnauthorized);
  HttpRequest req = Request("GET", "/api/me");
  req.headers = {{"Authorization", "Bearer " + token}};
  const auto reply = http_.Do(req);
  if (!reply) return Fail(kUnavailable);
  const accountResponse r = Decode(reply->body);
  // 401 is checked before the error field, so a refused token is always unauthorized, even when
  // the reply carries an error text.
  if (reply->status == 401) return Fail(kUnauthorized);
  if (reply->status == 200 && !r.Email.empty()) return r.Email;
  if (!r.Error.empty()) return Fail(Error(r.Error));
  return Fail(kUnavailable);
}

void AccountClient::LogoutAccount(const std::string& token) {
  if (TrimSpace(token).empty()) return;
  HttpRequest req = Request("POST", "/api/logout");
  req.headers = {{"Authorization", "Bearer " + token}};
  IgnoreError(http_.Do(req), "signing out locally does not depend on the service hearing of it");
}

}  // namespace vesk::desktop
