/*
 * Tests AccountClient against a local HttpServer: each test queues answers with Answer and reads
 * back what arrived with Requests. The fixture points VESK_ACCOUNT_URL at that server with a
 * trailing slash. LoopbackClient records the timeout and body limit of every request. The tests
 * check the shape of sign-in, register, identity and sign-out requests, and how replies map to
 * ErrUnavailable, ErrUnauthorized or the service's own error text. ExpectNoSecret runs on the
 * failures to show that no error message repeats the password or the token.
 */
#include "desktop/account.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "loopback_http.h"
#include "support/http_server.h"

namespace vesk::desktop {
namespace {

using vesk::testing::HttpServer;

constexpr std::string_view kPassword = " pa55 \"word\" ";
constexpr std::string_view kToken = "tok-9f8e7d";

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { env.Setenv("VESK_ACCOUNT_URL", server.URL() + "/"); }
  AccountClient Client(std::chrono::milliseconds limit = std::chrono::seconds(12)) {
    return AccountClient(http, AccountBaseURL(env), limit);
  }
  // No error text of the client may carry a secret.
  void ExpectNoSecret(const Error& e) {
    // Searching for "pa55" instead of the whole password also catches a leak where the password
    // was trimmed or escaped.
    EXPECT_EQ(e.message().find("pa55"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(kToken), std::string::npos) << e.message();
  }

  HttpServer server;
  testing::LoopbackClient http;
  testing::FakeEnvironment env;
};

TEST_F(AccountTest, BaseURLIsTheBuildSettingUnlessOverridden) {
  testing::FakeEnvironment plain;
  // With no override the built-in URL must be https and must have no trailing slash, so paths such
  // as /api/login join cleanly.
  EXPECT_TRUE(AccountBaseURL(plain).starts_with("https://")) << AccountBaseURL(plain);
  EXPECT_FALSE(AccountBaseURL(plain).ends_with("/"));
  EXPECT_EQ(AccountBaseURL(env), server.URL());
}

TEST_F(AccountTest, SignInSendsTrimmedEmailAndTheUnchangedPassword) {
  server.Answer({"200 OK", R"({"email":"me@x.org","token":"tok-9f8e7d","extra":1})"});
  // The email is trimmed of its spaces and tab, the extra reply field is ignored, and both
  // returned fields are copied into the account.
  const auto account = Client().LoginAccount("  me@x.org\t", std::string(kPassword));
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Email, "me@x.org");
  EXPECT_EQ(account->Token, kToken);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/login");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"email":"me@x.org","password":" pa55 \"word\" "})");
  ASSERT_EQ(http.asked.size(), 1u);
  EXPECT_EQ(http.asked[0].timeout, std::chrono::seconds(12));
  // The reply body is capped at 1048576 bytes (1 MiB); the oversized-reply test relies on this
  // cap.
  EXPECT_EQ(http.asked[0].maxBody, 1048576u);

  server.Answer({"200 OK", R"({"email":"new@x.org","token":"t2"})"});
  ASSERT_TRUE(Client().RegisterAccount("new@x.org", "pw"));
  EXPECT_EQ(server.Requests().back().path, "/api/register");
}

TEST_F(AccountTest, SignInReplies) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string_view error;
  };
  // An "error" field wins even on 200 with a valid email and token. Otherwise a missing or empty
  // field, a wrong type, non-JSON or an empty body becomes the generic "unavailable", whatever the
  // status.
  for (const Case& c : std::initializer_list<Case>{
           {"200 without email", 200, R"({"token":"tok-9f8e7d","email":""})", "unavailable"},
           {"200 without token", 200, R"({"email":"me@x.org"})", "unavailable"},
           {"400 with error", 400, R"({"error":"Неверный пароль"})", "Неверный пароль"},
           {"200 with error", 200, R"({"email":"a","token":"b","error":"account locked"})",
            "account locked"},
           {"not JSON", 502, "<html>bad gateway</html>", "unavailable"},
           {"empty", 200, "", "unavailable"},
           {"wrong type", 200, R"({"email":"me@x.org","token":5})", "unavailable"},
           {"500 without error", 500, "{}", "unavailable"},
       }) {
    server.Answer({std::to_string(c.status) + " Status", c.body});
    const auto r = Client().LoginAccount("me@x.org", std::string(kPassword));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Only the generic failures are checked for ErrUnavailable; a service message is compared by
    // its text alone.
    if (c.error == "unavailable") {
      EXPECT_TRUE(r.error().Is(ErrUnavailable)) << c.name;
    }
    ExpectNoSecret(r.error());
  }
}

TEST_F(AccountTest, WhoIsSignedIn) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string_view result;  // the e-mail, or the error text
  };
  // A 401 gives "unauthorized" even with a non-JSON body, while 503 with an error field passes the
  // service text through.
  for (const Case& c : std::initializer_list<Case>{
           {"known", 200, R"({"email":"me@x.org"})", "me@x.org"},
           {"refused", 401, R"({"error":"token expired"})", "unauthorized"},
           {"refused without JSON", 401, "nope", "unauthorized"},
           {"200 without email", 200, "{}", "unavailable"},
           {"service message", 503, R"({"error":"maintenance"})", "maintenance"},
           {"nothing usable", 500, "", "unavailable"},
       }) {
    server.Answer({std::to_string(c.status) + " Status", c.body});
    const auto r = Client().AccountEmail(std::string(kToken));
    // Folding the value and the error message into one string lets a single column hold either the
    // expected email or the expected error.
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.name;
    if (!r) ExpectNoSecret(r.error());
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/me");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-9f8e7d");
  }
}

TEST_F(AccountTest, BlankTokenNeedsNoRequest) {
  for (std::string_view token : {"", "   ", "\t\n"}) {
    const auto r = Client().AccountEmail(std::string(token));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnauthorized));
    Client().LogoutAccount(std::string(token));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AccountTest, SignOutSendsTheTokenAndIgnoresTheOutcome) {
  // LogoutAccount returns nothing, so the 500 reply cannot surface. The test checks only that one
  // bodiless POST carried the token.
  server.Answer({"500 Internal Server Error", "boom"});
  Client().LogoutAccount(std::string(kToken));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/logout");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-9f8e7d");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(AccountTest, SilentOrAbsentServiceIsUnavailable) {
  // The server keeps silent, so the 300 ms limit runs out. Both calls report ErrUnavailable rather
  // than hanging.
  server.Answer({.status = "200 OK", .body = {}, .declareLength = true, .silent = true});
  auto r = Client(std::chrono::milliseconds(300)).LoginAccount("me@x.org", std::string(kPassword));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnavailable));
  auto e = Client(std::chrono::milliseconds(300)).AccountEmail(std::string(kToken));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrUnavailable));

  // Nothing listens on the port any more.
  env.Setenv("VESK_ACCOUNT_URL", "http://127.0.0.1:1");
  // A refused connection gives the same "unavailable" text as a timeout.
  r = Client().LoginAccount("me@x.org", std::string(kPassword));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unavailable");
}

TEST_F(AccountTest, OversizedReplyIsCutAndThenUnusable) {
  // Valid JSON, but longer than 1 MiB: the cut text no longer decodes.
  server.Answer(
      {"200 OK", R"({"email":"me@x.org","token":"t","pad":")" + std::string(1048576, 'x') + "\"}"});
  const auto r = Client().LoginAccount("me@x.org", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unavailable");
}

}  // namespace
}  // namespace vesk::desktop
