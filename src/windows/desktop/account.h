// The account service client: sign-in, registration, who-is-signed-in and sign-out against the
// service's base URL (a build setting, VESK_ACCOUNT_URL overrides it for tests). The password
// and the token are secrets: they go only into the request and never into an error text.
#pragma once

#include <chrono>
#include <string>

#include "desktop/host.h"
#include "desktop/http.h"
#include "util/error.h"

namespace vesk::desktop {

/// "unavailable": the service could not be reached or gave no usable reply.
extern const Error& ErrUnavailable;
/// "unauthorized": no token, or the service refused it.
extern const Error& ErrUnauthorized;

struct Account {
  std::string Email;
  std::string Token;  // secret
};

/// The base URL: VESK_ACCOUNT_URL when set, else the one the build was configured with.
std::string AccountBaseURL(Environment& env);

/// accountClient: one client for all requests, each limited to 12 seconds in all.
class AccountClient {
 public:
  AccountClient(HttpClient& http, std::string baseURL,
                std::chrono::milliseconds limit = std::chrono::seconds(12))
      : http_(http), base_(std::move(baseURL)), limit_(limit) {}

  [[nodiscard]] Result<Account> LoginAccount(const std::string& email, const std::string& password);
  [[nodiscard]] Result<Account> RegisterAccount(const std::string& email,
                                                const std::string& password);
  [[nodiscard]] Result<std::string> AccountEmail(const std::string& token);
  void LogoutAccount(const std::string& token);

  [[nodiscard]] Result<Account> postAccount(const std::string& path, const std::string& email,
                                            const std::string& password);

 private:
  HttpRequest Request(std::string method, const std::string& path) const;

  HttpClient& http_;
  std::string base_;
  std::chrono::milliseconds limit_;
};

}  // namespace vesk::desktop
