// Registering a folder with the graph service: the request body, every reply the service may
// give, the credential choice, and the refusal loop with refresh, waits and the API key, against
// the local stand-in of the service.
#include "bin/quorvane-sync/register/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "identity/repo_key.hpp"
#include "support/git_repo.hpp"
#include "support/repos_service.hpp"
#include "support/temp_home.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qvtest::Reply;

namespace {

const std::string API_KEY = "qv_ak_machinekey";

// A temporary HOME, no proxies, no QUORVANE_TOKEN, sign-in pauses that do not wait, and the
// stand-in service.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::set_pause_hook([](std::chrono::milliseconds) {});
    folder = home.make_dir("work") / "widget";
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { auth::set_pause_hook({}); }

  // Runs the registration, keeping what it printed and the waits it asked for.
  qv::Result<registration::Registered> run(std::optional<std::string> api = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto r = registration::register_repo(api.value_or(svc.url()), folder,
                                         [this](std::chrono::seconds s) { waits.push_back(s.count()); });
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  void sign_in(const qv::Json& extra = qv::Json::object()) {
    qv::Json doc = {{"gateway_url", svc.url()}, {"auth_token", "t1"}, {"refresh_token", "r1"},
                    {"oauth_client_id", "c1"}};
    doc.update(extra);
    for (auto it = doc.begin(); it != doc.end();) it = it->is_null() ? doc.erase(it) : std::next(it);
    qvtest::write_sign_in(doc);
  }

  qvtest::TempHome home;
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  qvtest::ScopedEnv no_proxy[6] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                   {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                                   {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
  qvtest::ReposService svc;
  std::filesystem::path folder;
  std::vector<int64_t> waits;
  std::string err;
};

TEST_F(Registration, BodyOfACheckoutNamesBranchRemoteMachineAndKey) {
  qvtest::GitRepo repo(folder);
  repo.git({"checkout", "-q", "-b", "trunk"});
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"remote", "add", "origin", "https://someone:secret@GitHub.com/Acme/Widget.git"});
  sign_in();
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (registration::Registered{"id-widget", "org-1"}));
  ASSERT_EQ(svc.registrations().size(), 1u);
  const auto req = svc.registrations()[0];
  const std::string expected = "{\"default_branch\":\"trunk\",\"display_name\":\"widget\",\"machine_id\":\"" +
                               repo_key::machine_id() + "\",\"remote_url\":\"github.com/Acme/Widget\",\"repo_key\":\"" +
                               repo_key::canonical_key(folder) + "\"}";
  EXPECT_EQ(req.body, expected);
  EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer t1");
  EXPECT_THAT(req.header("Content-Type").value_or(""), StartsWith("application/json"));
}

TEST_F(Registration, BodyOfPlainFoldersAndPathsWithoutAName) {
  struct Case {
    std::filesystem::path path;
    qv::Json display_name;
  };
  const Case cases[] = {
      {folder, "widget"},
      {folder.string() + "/", "widget"},
      {folder / ".", "widget"},
      {folder / "..", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    qv::Json body = registration::request_body(c.path);
    EXPECT_EQ(body["display_name"], c.display_name);
    EXPECT_TRUE(body["default_branch"].is_null());
    EXPECT_TRUE(body["remote_url"].is_null());
    EXPECT_EQ(body["machine_id"], repo_key::machine_id());
    EXPECT_EQ(body["repo_key"], repo_key::canonical_key(c.path));
  }
}

TEST_F(Registration, EveryReplyOfTheServiceHasItsOutcome) {
  const std::string html = "  \n<html>" + std::string(993, 'h') + "</html>";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<registration::Registered> ok;
    std::string error;  // the whole error text when not ok
  };
  const Case cases[] = {
      {"org", Reply::json(200, {{"repo_id", "r1"}, {"org_id", "o1"}, {"extra", 1}}), registration::Registered{"r1", "o1"}, ""},
      {"no org", Reply::json(200, {{"repo_id", "r1"}}), registration::Registered{"r1", std::nullopt}, ""},
      {"empty org", Reply::json(200, {{"repo_id", "r1"}, {"org_id", ""}}), registration::Registered{"r1", std::nullopt}, ""},
      {"org not text", Reply::json(200, {{"repo_id", "r1"}, {"org_id", 7}}), registration::Registered{"r1", std::nullopt}, ""},
      {"created", Reply::json(201, {{"repo_id", "r2"}}), registration::Registered{"r2", std::nullopt}, ""},
      {"empty id", Reply::json(200, {{"repo_id", ""}}), registration::Registered{"", std::nullopt}, ""},
      {"no id", Reply::json(200, qv::Json::object()), std::nullopt, "server did not return a repo_id"},
      {"id a number", Reply::json(200, {{"repo_id", 42}}), std::nullopt, "server did not return a repo_id"},
      {"array", Reply::json(200, qv::Json::array({"r1"})), std::nullopt, "server did not return a repo_id"},
      {"error and description", Reply::json(400, {{"error", "bad_request"}, {"description", "repo_key is required"}}),
       std::nullopt, "POST /api/v1/repos: HTTP 400 - bad_request: repo_key is required"},
      {"error only", Reply::json(403, {{"error", "forbidden"}, {"description", ""}}), std::nullopt,
       "POST /api/v1/repos: HTTP 403 - forbidden"},
      {"description only", Reply::json(403, {{"description", "seat limit reached"}}), std::nullopt,
       "POST /api/v1/repos: HTTP 403 - seat limit reached"},
      {"error a number", Reply::text(400, " {\"error\": 5, \"description\": \"\"}\n", "application/json"), std::nullopt,
       "POST /api/v1/repos: HTTP 400 - {\"error\": 5, \"description\": \"\"}"},
      {"empty 500", Reply::text(500, ""), std::nullopt, "POST /api/v1/repos: HTTP 500 - the server sent no error body"},
      {"html 500", Reply::text(500, html, "text/html"), std::nullopt,
       "POST /api/v1/repos: HTTP 500 - " + html.substr(3, 200)},
      {"final 401", Reply::json(401, {{"error", "unauthorized"}}), std::nullopt,
       "POST /api/v1/repos: HTTP 401 - unauthorized"},
  };
  qvtest::ScopedEnv token("QUORVANE_TOKEN", "env-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.service().clear_requests();
    svc.push_register(c.reply);
    auto r = run();
    EXPECT_EQ(svc.registrations().size(), 1u);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      if (c.reply.status >= 400) {
        EXPECT_EQ(r.error().kind(), qv::ErrorKind::HttpStatus);
        EXPECT_EQ(r.error().status(), c.reply.status);
      }
    }
  }
  EXPECT_EQ(svc.refreshes(), 0u);
}

TEST_F(Registration, ABodyThatIsNotJsonAndADroppedConnection) {
  qvtest::ScopedEnv token("QUORVANE_TOKEN", "env-token");
  svc.push_register(Reply::text(200, "<html>welcome</html>", "text/html"));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid /api/v1/repos response");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_THAT(r.error().chain()[1], HasSubstr("parse error"));

  svc.push_register(Reply::close());
  r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), StartsWith("POST /api/v1/repos: POST " + svc.url() + "/api/v1/repos: "));
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::Transport);
}

TEST_F(Registration, CredentialChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> env_token;
    std::optional<qv::Json> sign_in;  // credentials.json, "<svc>" replaced by the service URL
    std::string api_suffix;           // appended to the service URL given to the call
    std::optional<std::string> bearer;
    std::string error;
  };
  const std::string other = "http://127.0.0.1:1";
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "", std::nullopt,
       "not signed in. Sign in from the editor extension, or pass --token."},
      {"empty env token is unset", "", std::nullopt, "", std::nullopt,
       "not signed in. Sign in from the editor extension, or pass --token."},
      {"env token wins", "env-t", qv::Json{{"gateway_url", "<svc>"}, {"auth_token", "t1"}}, "", "env-t", ""},
      {"sign-in token", std::nullopt, qv::Json{{"gateway_url", "<svc>/"}, {"auth_token", "t1"}, {"api_key", API_KEY}},
       "", "t1", ""},
      {"empty token, key", std::nullopt, qv::Json{{"gateway_url", "<svc>"}, {"auth_token", ""}, {"api_key", API_KEY}},
       "", API_KEY, ""},
      {"other service", std::nullopt, qv::Json{{"gateway_url", other}, {"auth_token", "t1"}}, "", std::nullopt,
       "signed in to " + other + ", not <svc>. Pass --api-url " + other + ", or sign in to <svc>."},
      {"nothing usable", std::nullopt, qv::Json{{"gateway_url", "<svc>"}, {"auth_token", ""}}, "", std::nullopt,
       "signed in to <svc>, not <svc>. Pass --api-url <svc>, or sign in to <svc>."},
  };
  auto fill = [&](std::string s) {
    for (size_t at; (at = s.find("<svc>")) != std::string::npos;) s.replace(at, 5, svc.url());
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.service().clear_requests();
    std::filesystem::remove(config::credentials_path());
    qvtest::ScopedEnv token("QUORVANE_TOKEN", c.env_token);
    if (c.sign_in) qvtest::write_sign_in(qv::Json::parse(fill(c.sign_in->dump())));
    auto r = run(svc.url() + c.api_suffix);
    if (c.bearer) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_THAT(svc.bearers(), ElementsAre(*c.bearer));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), fill(c.error));
      EXPECT_EQ(r.error().kind(), qv::ErrorKind::Refusal);
      EXPECT_TRUE(svc.service().requests().empty());
    }
  }
}

TEST_F(Registration, EnvironmentTokenRefusedIsNeverRefreshed) {
  qvtest::ScopedEnv token("QUORVANE_TOKEN", "env-t");
  sign_in({{"api_key", API_KEY}});
  svc.push_register(Reply::json(401, {{"error", "invalid_token"}}));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "POST /api/v1/repos: HTTP 401 - invalid_token");
  EXPECT_THAT(svc.bearers(), ElementsAre("env-t"));
  EXPECT_EQ(svc.refreshes(), 0u);
  EXPECT_EQ(err, "");
}

TEST_F(Registration, RefusedTokenIsRefreshedAndTheRequestRetried) {
  sign_in();
  svc.push_register(Reply::json(401, {{"error", "expired"}}));
  svc.push_token(qvtest::ReposService::token("t2", "r2"));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->repo_id, "id-widget");
  EXPECT_THAT(svc.bearers(), ElementsAre("t1", "t2"));
  auto stored = config::MachineCreds::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->auth_token, "t2");
  EXPECT_EQ(stored->refresh_token, "r2");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Registration, RefreshRefusedFallsBackToTheApiKeyOnce) {
  sign_in({{"api_key", API_KEY}});
  svc.push_register(Reply::json(401, {{"error", "expired"}}));
  svc.push_register(Reply::json(401, {{"error", "key refused"}}));
  svc.push_token(Reply::json(400, {{"error", "invalid_grant"}}));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "POST /api/v1/repos: HTTP 401 - key refused");
  EXPECT_THAT(svc.bearers(), ElementsAre("t1", API_KEY));
  EXPECT_EQ(err, "quorvane-sync: the sign-in has ended; registering with this machine's API key\n");
}

TEST_F(Registration, RefreshedTokenRefusedTooTakesTheKeyWithoutARefresh) {
  sign_in({{"api_key", API_KEY}});
  svc.push_register(Reply::json(401, {{"error", "expired"}}));
  svc.push_register(Reply::json(401, {{"error", "still refused"}}));
  svc.push_token(qvtest::ReposService::token("t2"));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_THAT(svc.bearers(), ElementsAre("t1", "t2", API_KEY));
  EXPECT_EQ(svc.refreshes(), 1u);
}

TEST_F(Registration, OnlyAnApiKeyRefusedEndsWithTheRefusal) {
  qvtest::write_sign_in({{"gateway_url", svc.url()}, {"api_key", API_KEY}});
  svc.push_register(Reply::json(401, {{"error", "revoked"}}));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "POST /api/v1/repos: HTTP 401 - revoked");
  EXPECT_THAT(svc.bearers(), ElementsAre(API_KEY));
  EXPECT_EQ(svc.refreshes(), 0u);  // an API key is never sent to the sign-in service
}

// The whole sequence while the sign-in service stays down: three waits of 2, 4 and 8 s, each
// followed by the same token, then the key after the fourth unreachable refresh.
TEST_F(Registration, UnreachableSignInServiceIsWaitedForThriceThenTheKeyIsUsed) {
  sign_in({{"api_key", API_KEY}});
  for (int i = 0; i < 4; ++i) svc.push_register(Reply::json(401, {{"error", "expired"}}));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->repo_id, "id-widget");
  EXPECT_THAT(waits, ElementsAre(2, 4, 8));
  EXPECT_THAT(svc.bearers(), ElementsAre("t1", "t1", "t1", "t1", API_KEY));
  EXPECT_EQ(err,
            "quorvane-sync: sign-in service unreachable while registering, retrying (1/3)\n"
            "quorvane-sync: sign-in service unreachable while registering, retrying (2/3)\n"
            "quorvane-sync: sign-in service unreachable while registering, retrying (3/3)\n"
            "quorvane-sync: the sign-in has ended; registering with this machine's API key\n");
  // Each refresh tried the sign-in service three times itself.
  EXPECT_EQ(svc.refreshes(), 12u);
}

TEST_F(Registration, UnreachableSignInServiceRecoveringMidwayGivesTheNewToken) {
  sign_in();
  svc.push_register(Reply::json(401, {{"error", "expired"}}));
  svc.push_register(Reply::json(401, {{"error", "expired"}}));
  for (int i = 0; i < 3; ++i) svc.push_token(Reply::text(502, "bad gateway"));
  svc.push_token(qvtest::ReposService::token("t2"));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_THAT(waits, ElementsAre(2));
  EXPECT_THAT(svc.bearers(), ElementsAre("t1", "t1", "t2"));
}

TEST_F(Registration, UnreachableWithoutAKeyEndsWithTheRefusal) {
  sign_in();
  for (int i = 0; i < 4; ++i) svc.push_register(Reply::json(401, {{"error", "expired"}}));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "POST /api/v1/repos: HTTP 401 - expired");
  EXPECT_THAT(waits, ElementsAre(2, 4, 8));
  EXPECT_EQ(svc.bearers().size(), 4u);
}

// The daemon re-registers a repository the service forgot through the same call.
TEST_F(Registration, DaemonSeamRegistersThroughTheService) {
  sign_in();
  svc.push_register(Reply::json(200, {{"repo_id", "again"}, {"org_id", "o2"}}));
  sync_daemon::install_default_seams();
  ASSERT_TRUE(sync_daemon::seams().register_repo);
  auto r = sync_daemon::seams().register_repo(svc.url(), folder);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->repo_id, "again");
  EXPECT_EQ(r->org_id, "o2");
  EXPECT_THAT(svc.bearers(), ElementsAre("t1"));
}

}  // namespace
