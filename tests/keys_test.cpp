// The upload credential: sign-in or per-workspace API key, key checks against the service,
// issuance with its back-off, replacement and revocation, rotation after refusals, and the
// key-check cycle. The service is a local stand-in scripted per route.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>

#include "bin/quorvane-sync/auth/key_check.hpp"
#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "identity/repo_key.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

namespace auth {
// Lives in the namespace of Tokens so that the test library finds it by argument-dependent lookup.
// A failed comparison then shows the three values, with "-" for an absent one.
void PrintTo(const Tokens& t, std::ostream* os) {
  *os << "{" << t.access_token.value_or("-") << ", " << t.refresh_token.value_or("-") << ", "
      << t.oauth_client_id.value_or("-") << "}";
}
}  // namespace auth

using namespace std::chrono_literals;
using keys::KeyCheck;
using qvtest::FakeService;
using qvtest::Reply;

namespace {

int64_t now_secs() { return static_cast<int64_t>(std::time(nullptr)); }

// Without an org the claim is left out altogether. The expiry follows the clock, so two calls can
// give different tokens; a test that compares tokens has to keep one in a variable. The tests pass
// 60 for a sign-in that is about to end.
std::string jwt(std::optional<std::string> org, int64_t lifetime = 3600) {
  qv::Json p = {{"exp", now_secs() + lifetime}, {"sub", "user-1"}};
  if (org) p["org_id"] = *org;
  return qvtest::make_jwt(p);
}

// Replaces the whole document, so a field missing from `doc` is gone afterwards. The tests use
// this to play a sign-out or a change made by another process.
void write_creds(const qv::Json& doc) {
  ASSERT_TRUE(files::create_dirs(config::credentials_path().parent_path()));
  ASSERT_TRUE(files::write_atomic(config::credentials_path(), json::pretty(doc), 0600));
}
// Needs a readable file with valid JSON, as both results are used unchecked.
qv::Json stored() { return *json::parse(*files::read_file(config::credentials_path())); }

// The scope is passed as JSON, not text, so that a case can send a list or a value of the wrong
// type.
Reply me(const qv::Json& scope, std::optional<std::string> org = std::nullopt) {
  qv::Json body = {{"credential", {{"scope", scope}}}};
  if (org) body["org"] = {{"id", *org}};
  return Reply::json(200, body);
}

// Gives each test its own home directory, environment and local service. Verified keys and
// issuance waits belong to the process and outlive a fixture, so SetUp has to reset them.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::reset_process_state();
    // The pause before a replacement is recorded (and `during_pause` run) instead of slept.
    auth::set_pause_hook([this](std::chrono::milliseconds d) {
      {
        // The lock is released before `during_pause` runs. The callback could otherwise deadlock
        // by calling paused(), since this mutex cannot be locked twice by one thread.
        std::lock_guard lock(mu);
        pauses.push_back(d);
      }
      if (during_pause) during_pause();
    });
  }
  // The hook holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { auth::set_pause_hook({}); }
  std::vector<std::chrono::milliseconds> paused() {
    std::lock_guard lock(mu);
    return pauses;
  }

  // The api_url points at the local service. Stored credentials are used for a repo when their
  // gateway_url names the same service, so most tests write svc.url() there as well.
  config::SyncConfig repo(std::optional<std::string> org = std::nullopt) const {
    config::SyncConfig c;
    c.repo_id = "repo-1";
    c.org_id = org;
    c.api_url = svc.url();
    return c;
  }

  qvtest::TempHome home;
  // A token in the environment would override the stored credentials, so one set on the machine
  // running the tests has to be hidden.
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  // Ends up in the name of an issued key, "Quorvane daemon (devbox)".
  qvtest::ScopedEnv host{"HOSTNAME", "devbox"};
  FakeService svc;
  std::function<void()> during_pause;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace

TEST_F(KeysTest, SignInAndHeldKeyFollowTheWorkspace) {
  const std::string tok_a = jwt("A");
  struct Case {
    qv::Json file;
    std::optional<std::string> ws;
    std::optional<std::string> sign_in, held;
  };
  // The trailing slash on the gateway address must not stop it from matching svc.url(). The
  // machine key belongs to workspace A, B has a key of its own, and the entry for E is empty.
  const qv::Json signed_a = {{"gateway_url", svc.url() + "/"}, {"auth_token", tok_a}, {"org_id", "A"},
                             {"api_key", "qv_ak_machine"}, {"api_keys", {{"B", "qv_ak_b"}, {"E", ""}}}};
  // With org_id gone, nothing in the file ties the machine key to a workspace, so it is offered
  // for C as well. The token itself still names A, and so the sign-in is not.
  qv::Json no_org = signed_a;
  no_org.erase("org_id");
  qv::Json other_service = signed_a;
  other_service["gateway_url"] = "https://elsewhere.test";
  const std::string tok_plain = jwt(std::nullopt);
  // For B the sign-in to A is no use, but B's own key is. For C there is neither, as the machine
  // key is A's. An empty workspace name gets the sign-in yet no key, unlike an absent one, which
  // gets both. A token that names no org serves any workspace asked for here.
  const Case cases[] = {
      {signed_a, std::nullopt, tok_a, "qv_ak_machine"},
      {signed_a, "A", tok_a, "qv_ak_machine"},
      {signed_a, "B", std::nullopt, "qv_ak_b"},
      {signed_a, "C", std::nullopt, std::nullopt},
      {signed_a, "E", std::nullopt, std::nullopt},  // an empty key counts as none
      {signed_a, "", tok_a, std::nullopt},
      {no_org, "C", std::nullopt, "qv_ak_machine"},
      {other_service, std::nullopt, std::nullopt, std::nullopt},
      {{{"gateway_url", svc.url()}, {"auth_token", tok_plain}}, "B", tok_plain, std::nullopt},
      {{{"gateway_url", svc.url()}, {"auth_token", ""}, {"api_key", ""}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump() + " for " + c.ws.value_or("(none)"));
    write_creds(c.file);
    EXPECT_EQ(keys::sign_in(svc.url(), c.ws), c.sign_in);
    EXPECT_EQ(keys::held_key(svc.url(), c.ws), c.held);
  }
  // Both lookups are answered from the file alone.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(KeysTest, EffectiveTokenAndUploadTokens) {
  const std::string tok_a = jwt("A");
  write_creds({{"gateway_url", svc.url()}, {"auth_token", tok_a}, {"refresh_token", "r-machine"},
               {"oauth_client_id", "c-machine"}, {"org_id", "A"}, {"api_keys", {{"B", "qv_ak_b"}}}});
  // A repo entry that carries its own three values, to show when they give way to the machine's.
  auto with_own = [&](std::optional<std::string> org) {
    auto c = repo(org);
    c.auth_token = "repo-token";
    c.refresh_token = "r-repo";
    c.oauth_client_id = "c-repo";
    return c;
  };
  // The order shown here is the machine's sign-in if it fits the workspace, then a key held for
  // that workspace, then the entry's own token. For B that gives the key and for C "repo-token".
  EXPECT_EQ(keys::effective_token(with_own(std::nullopt)), tok_a);
  EXPECT_EQ(keys::effective_token(with_own("")), tok_a);
  EXPECT_EQ(keys::effective_token(with_own("A")), tok_a);
  EXPECT_EQ(keys::effective_token(with_own("B")), "qv_ak_b");
  EXPECT_EQ(keys::effective_token(with_own("C")), "repo-token");
  EXPECT_EQ(keys::effective_token(repo("C")), std::nullopt);
  // The access token is B's key, but the refresh token and client id come from the machine's file
  // and not from the repo entry.
  EXPECT_EQ(auth::Tokens::for_config(with_own("B")), (auth::Tokens{"qv_ak_b", "r-machine", "c-machine"}));

  {
    // An empty variable counts as unset, so the key is still chosen.
    qvtest::ScopedEnv blank("QUORVANE_TOKEN", "");
    EXPECT_EQ(keys::effective_token(with_own("B")), "qv_ak_b");
  }
  {
    // The environment replaces the access token alone; the other two values still come from the
    // file.
    qvtest::ScopedEnv pinned("QUORVANE_TOKEN", "env-token");
    EXPECT_EQ(auth::Tokens::for_config(with_own("B")), (auth::Tokens{"env-token", "r-machine", "c-machine"}));
  }

  // The sign-in of another service plays no part; without a file the entry's own values serve.
  auto foreign = with_own("B");
  foreign.api_url = "https://elsewhere.test";
  EXPECT_EQ(auth::Tokens::for_config(foreign), (auth::Tokens{"repo-token", "r-repo", "c-repo"}));
  std::filesystem::remove(config::credentials_path());
  EXPECT_EQ(auth::Tokens::for_config(with_own(std::nullopt)), (auth::Tokens{"repo-token", "r-repo", "c-repo"}));
}

TEST_F(KeysTest, CheckKeyVerdicts) {
  struct Case {
    Reply reply;
    std::optional<std::string> ws;
    KeyCheck expect;
  };
  // Scopes are compared as whole words, so "codesync.writer" does not pass for "codesync.write",
  // while a double space does no harm. The org matters when a workspace is named. A 403 is a
  // refusal if its body says insufficient_scope; with "forbidden" it stays undecided, like a
  // malformed answer or a failing service.
  const Case cases[] = {
      {me("quorvane:code.read  quorvane:codesync.write"), std::nullopt, KeyCheck::Usable},
      {me(qv::Json::array({"quorvane:code.read", "quorvane:codesync.write"})), std::nullopt, KeyCheck::Usable},
      {me("quorvane:code.read quorvane:codesync.writer"), std::nullopt, KeyCheck::Refused},
      {me(qv::Json::array({"quorvane:code.read"})), std::nullopt, KeyCheck::Refused},
      {me("quorvane:codesync.write", "B"), "B", KeyCheck::Usable},
      {me("quorvane:codesync.write", "A"), "B", KeyCheck::Refused},
      {me("quorvane:codesync.write", "A"), std::nullopt, KeyCheck::Usable},
      {me(5), std::nullopt, KeyCheck::Undecided},
      {Reply::json(200, {{"org", {{"id", "B"}}}}), "B", KeyCheck::Undecided},
      {Reply::text(200, "<html>"), std::nullopt, KeyCheck::Undecided},
      {Reply::text(401, ""), std::nullopt, KeyCheck::Refused},
      {Reply::json(403, {{"error", "insufficient_scope"}}), std::nullopt, KeyCheck::Refused},
      {Reply::json(403, {{"error", "forbidden"}}), std::nullopt, KeyCheck::Undecided},
      {Reply::text(404, ""), std::nullopt, KeyCheck::Undecided},
      {Reply::text(500, ""), std::nullopt, KeyCheck::Undecided},
      {Reply::close(), std::nullopt, KeyCheck::Undecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    svc.clear_requests();
    // One scripted reply and exactly one recorded request: the check does not retry, even when the
    // connection is closed without an answer.
    svc.push("GET", "/api/v1/me", c.reply);
    EXPECT_EQ(keys::check_key(svc.url(), "qv_ak_probe", c.ws), c.expect);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].header("Authorization"), "Bearer qv_ak_probe");
  }
}

TEST_F(KeysTest, IssuesThroughTheWorkspaceEndpointAndStoresPerWorkspace) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt("A")}, {"refresh_token", "r1"},
               {"oauth_client_id", "c1"}, {"org_id", "A"}, {"api_key", "qv_ak_machine"}, {"user_id", "u"}});
  svc.push("POST", "/api/v1/auth/org-key", Reply::json(201, {{"secret", "qv_ak_for_b"}, {"id", "k9"}}));
  testing::internal::CaptureStderr();
  // No old key is passed, so this is a first issue and not a replacement.
  EXPECT_EQ(keys::renew_key(svc.url(), "B", std::nullopt), "qv_ak_for_b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: issued an API key for workspace B: this machine had none for it\n");
  auto req = svc.requests("POST", "/api/v1/auth/org-key").at(0);
  // The refresh token and client id in the body stand in for a sign-in header, which is why no
  // Authorization header is expected.
  EXPECT_EQ(req.json(), qv::Json({{"client_id", "c1"}, {"name", "Quorvane daemon (devbox)"}, {"org_id", "B"},
                                  {"refresh_token", "r1"}}));
  EXPECT_FALSE(req.header("Authorization"));
  auto doc = stored();
  EXPECT_EQ(doc["api_keys"], qv::Json({{"B", "qv_ak_for_b"}}));
  EXPECT_EQ(doc["api_key"], "qv_ak_machine");  // the machine slot belongs to workspace A
  // Fields that have no part in the issue must survive the rewrite of the file.
  EXPECT_EQ(doc["user_id"], "u");
  // A newly issued key counts as verified right away.
  EXPECT_TRUE(keys::is_verified("qv_ak_for_b"));
  EXPECT_EQ(std::filesystem::status(config::credentials_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(KeysTest, FallsBackToTheSignInWhenTheWorkspaceEndpointIsMissing) {
  const std::string tok = jwt("A");
  write_creds({{"gateway_url", svc.url()}, {"auth_token", tok}, {"refresh_token", "r1"}, {"oauth_client_id", "c1"},
               {"org_id", "A"}});
  // A plain-text 404 is read as a service without this route, and the sign-in is tried next. A 404
  // with a JSON error is an answer about the request and ends the attempt, as the table in the
  // next test shows.
  svc.push("POST", "/api/v1/auth/org-key", Reply::text(404, "no such route"));
  svc.push("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_machine_new"}}));
  // No workspace is named, so the file's org_id, A, is used.
  EXPECT_EQ(keys::renew_key(svc.url(), std::nullopt, std::nullopt), "qv_ak_machine_new");
  auto req = svc.requests("POST", "/api/keys").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + tok);
  EXPECT_EQ(req.json(), qv::Json({{"name", "Quorvane daemon (devbox)"},
                                  {"scope", "quorvane:code.read quorvane:query.read quorvane:repos.read "
                                            "quorvane:codesync.write quorvane:memory.write"}}));
  // The machine's own workspace: both the workspace entry and the machine slot.
  EXPECT_EQ(stored()["api_keys"], qv::Json({{"A", "qv_ak_machine_new"}}));
  EXPECT_EQ(stored()["api_key"], "qv_ak_machine_new");
}

TEST_F(KeysTest, FailedIssuanceBacksOffUntilTheFileChanges) {
  struct Case {
    std::string what;
    qv::Json file;
    std::vector<std::pair<std::string, Reply>> replies;
    // Expected after the first attempt and still the same after the second, which must send
    // nothing.
    size_t requests;
    std::chrono::seconds wait;
  };
  const std::string tok = jwt(std::nullopt);
  // With a refresh token and a client id, issuance starts at the workspace endpoint. The file
  // without them goes straight to the endpoint that takes the sign-in token.
  const qv::Json route_a = {{"gateway_url", svc.url()}, {"auth_token", tok}, {"refresh_token", "r"},
                            {"oauth_client_id", "c"}};
  const qv::Json route_b = {{"gateway_url", svc.url()}, {"auth_token", tok}};
  const auto org_key = [](Reply r) { return std::make_pair(std::string("/api/v1/auth/org-key"), std::move(r)); };
  const auto sign_in_key = [](Reply r) { return std::make_pair(std::string("/api/keys"), std::move(r)); };
  // An hour is for causes that a quick retry would not cure, such as an unknown workspace or a
  // refused sign-in. Two minutes are for those that may pass, such as a closed connection, a 500
  // or a reply without a usable secret. In the rows with no requests the file offers nothing to
  // ask with, and the wait is recorded all the same.
  const Case cases[] = {
      {"unknown workspace", route_a, {org_key(Reply::json(404, {{"error", "org_not_found"}}))}, 1, 3600s},
      {"refused refresh token", route_a, {org_key(Reply::text(401, ""))}, 1, 3600s},
      {"secret without the key prefix", route_a, {org_key(Reply::json(200, {{"secret", "sk_x"}}))}, 1, 120s},
      {"endpoint down", route_a, {org_key(Reply::close())}, 1, 120s},
      {"endpoint failing", route_a, {org_key(Reply::text(500, ""))}, 1, 120s},
      {"other not-found", route_a, {org_key(Reply::json(404, {{"error", "no_route"}}))}, 1, 120s},
      {"endpoint forbids", route_a, {org_key(Reply::json(403, {{"error", "forbidden"}}))}, 1, 120s},
      {"no workspace endpoint, then the sign-in may not issue", route_a,
       {org_key(Reply::text(405, "")), sign_in_key(Reply::text(403, ""))}, 2, 3600s},
      {"sign-in not allowed to issue", route_b, {sign_in_key(Reply::text(403, ""))}, 1, 3600s},
      {"sign-in issuance failing", route_b, {sign_in_key(Reply::text(502, ""))}, 1, 120s},
      {"sign-in issuance without a secret", route_b, {sign_in_key(Reply::json(200, {{"id", "k"}}))}, 1, 120s},
      {"sign-in of another workspace", {{"gateway_url", svc.url()}, {"auth_token", jwt("Z")}}, {}, 0, 3600s},
      {"sign-in about to expire", {{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt, 60)}}, {}, 0, 3600s},
      {"no sign-in token", {{"gateway_url", svc.url()}, {"refresh_token", "r"}}, {}, 0, 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row asks for the same workspace W and has to start with no wait recorded for it.
    keys::reset_process_state();
    svc.clear_routes();
    svc.clear_requests();
    write_creds(c.file);
    // A standing reply, not a single one, so that an unwanted second request would also be
    // answered and show up in the count.
    for (const auto& [path, reply] : c.replies) svc.set_default("POST", path, reply);
    EXPECT_EQ(keys::renew_key(svc.url(), "W", std::nullopt), std::nullopt);
    EXPECT_EQ(svc.requests().size(), c.requests);
    auto left = keys::issuance_wait_left("W");
    ASSERT_TRUE(left);
    EXPECT_LE(*left, c.wait);
    // The slack of 60 seconds allows for a slow machine and still tells the two waits apart: the
    // short one leaves 60 to 120 seconds, the long one 3540 to 3600.
    EXPECT_GT(*left, c.wait - 60s);
    // Held back: no second request while nothing changed.
    EXPECT_EQ(keys::renew_key(svc.url(), "W", std::nullopt), std::nullopt);
    EXPECT_EQ(svc.requests().size(), c.requests);
    EXPECT_FALSE(stored().contains("api_keys"));
  }
  // A rewrite of the file (a refresh, a sign-in) lifts the wait at once.
  svc.set_default("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_w"}}));
  // The process state is not reset here, so success depends on the changed file lifting the wait.
  write_creds({{"gateway_url", svc.url()}, {"auth_token", tok}});
  EXPECT_EQ(keys::renew_key(svc.url(), "W", std::nullopt), "qv_ak_w");
}

TEST_F(KeysTest, AKeyThatCannotBeStoredIsRevoked) {
  // The machine slot already holds a key and no workspace is named: the new key has no place.
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_key", "qv_ak_existing"}});
  svc.push("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_orphan"}}));
  // The caller gets the key that is in the file, not the one that was issued and then revoked.
  EXPECT_EQ(keys::renew_key(svc.url(), std::nullopt, std::nullopt), "qv_ak_existing");
  auto revoked = svc.requests("POST", "/oauth/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].form(), (std::map<std::string, std::string>{{"token", "qv_ak_orphan"}}));
  EXPECT_EQ(stored()["api_key"], "qv_ak_existing");
  EXPECT_FALSE(keys::is_verified("qv_ak_orphan"));
}

TEST_F(KeysTest, AReplacementDefersToAKeyAnotherProcessStoredDuringThePause) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_keys", {{"B", "qv_ak_old"}}}});
  // Runs inside the pause before a replacement and plays another process that stores its own key
  // for B.
  during_pause = [&] {
    write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_keys", {{"B", "qv_ak_theirs"}}}});
  };
  // After the pause the file is read again. It no longer holds "qv_ak_old", so the key found there
  // is returned and nothing is issued.
  EXPECT_EQ(keys::renew_key(svc.url(), "B", "qv_ak_old"), "qv_ak_theirs");
  EXPECT_EQ(paused(), std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_TRUE(svc.requests().empty());

  // A key that went away during the pause (signed out) leaves nothing to replace.
  during_pause = [&] { write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}}); };
  // The old key passed here is the one the first half left in the file; it has to match what is
  // stored for a replacement to begin.
  EXPECT_EQ(keys::renew_key(svc.url(), "B", "qv_ak_theirs"), std::nullopt);
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(KeysTest, AReplacementStoredByAnotherProcessDuringIssuanceWins) {
  const std::string tok = jwt(std::nullopt);
  write_creds({{"gateway_url", svc.url()}, {"auth_token", tok}, {"api_keys", {{"B", "qv_ak_old"}}}});
  // The other process stores its replacement after this one's pause, while this one issues.
  svc.handle("POST", "/api/keys", [&](const qvtest::Recorded&) {
    write_creds({{"gateway_url", svc.url()}, {"auth_token", tok}, {"api_keys", {{"B", "qv_ak_theirs"}}}});
    return Reply::json(200, {{"secret", "qv_ak_mine"}});
  });
  // The stored key is no longer the old one, so it is kept and returned, and the key just issued
  // is revoked so that it does not stay valid unused.
  EXPECT_EQ(keys::renew_key(svc.url(), "B", "qv_ak_old"), "qv_ak_theirs");
  EXPECT_EQ(stored()["api_keys"], qv::Json({{"B", "qv_ak_theirs"}}));
  auto revoked = svc.requests("POST", "/oauth/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].form()["token"], "qv_ak_mine");
  EXPECT_FALSE(keys::is_verified("qv_ak_mine"));
}

TEST_F(KeysTest, AReplacementIdenticalToTheOldKeyIsStoredAndNothingRevoked) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_key", "qv_ak_same"}});
  svc.push("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_same"}}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(keys::renew_key(svc.url(), std::nullopt, "qv_ak_same"), "qv_ak_same");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: replaced this machine's API key for workspace the signed-in one: the old one could not "
            "upload\n");
  EXPECT_EQ(stored()["api_key"], "qv_ak_same");
  // Old and new are the same key here, so revoking the old one would disable the key just stored.
  EXPECT_EQ(svc.count("POST", "/oauth/revoke"), 0u);
  EXPECT_TRUE(keys::is_verified("qv_ak_same"));
}

TEST_F(KeysTest, PushCredentialPrefersALiveSignInThenAVerifiedKey) {
  // Far from its end: writing the credentials can take seconds on a busy disk.
  const std::string live = jwt(std::nullopt);
  write_creds({{"gateway_url", svc.url()}, {"auth_token", live}, {"api_key", "qv_ak_k"}});
  // The sign-in is chosen without asking the service, and the held key is not checked.
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), live);
  EXPECT_TRUE(svc.requests().empty());

  // With 60 seconds left the sign-in is too close to its end to be preferred, so the held key is
  // considered first.
  const std::string ending = jwt(std::nullopt, 60);
  write_creds({{"gateway_url", svc.url()}, {"auth_token", ending}, {"api_key", "qv_ak_k"}});
  svc.set_default("GET", "/api/v1/me", me("quorvane:codesync.write"));
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), "qv_ak_k");
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), "qv_ak_k");
  EXPECT_EQ(svc.count("GET", "/api/v1/me"), 1u);  // verified once per process

  // Undecided: used, but asked about again next time.
  keys::reset_process_state();
  svc.set_default("GET", "/api/v1/me", Reply::text(500, ""));
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), "qv_ak_k");
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), "qv_ak_k");
  // The count runs on from above: one check before the reset and one for each of the two calls
  // after it. An undecided answer is not remembered.
  EXPECT_EQ(svc.count("GET", "/api/v1/me"), 3u);

  // With no key to be had, the ending sign-in still serves.
  write_creds({{"gateway_url", svc.url()}, {"auth_token", ending}});
  // This token is also too close to its end to issue a key with, so it is used itself as the last
  // resort.
  EXPECT_EQ(keys::push_credential(repo(), svc.url()).value(), ending);
}

TEST_F(KeysTest, PushCredentialFailureMessages) {
  // No credentials file has been written yet in this test, which leads to the plain "not signed
  // in" text.
  EXPECT_EQ(keys::push_credential(repo("B"), svc.url()).error().to_string(),
            "not signed in: there is no sign-in on this machine and no key here can upload. Sign in again.");
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt("A")}, {"refresh_token", "r"}, {"oauth_client_id", "c"},
               {"org_id", "A"}});
  // The sign-in is for A, so B needs a key of its own. The refused refresh token rules that out,
  // and the message names both workspaces.
  svc.set_default("POST", "/api/v1/auth/org-key", Reply::text(401, ""));
  EXPECT_EQ(keys::push_credential(repo("B"), svc.url()).error().to_string(),
            "this repo belongs to another workspace (org B) than the one signed in on this machine (org A), and no "
            "key for it could be issued. Sign in to that workspace, or run `quorvane sync` here to register it in "
            "this one.");
  // Another service: nothing is asked of anyone.
  svc.clear_requests();
  // The stored sign-in belongs to the local service, so its tokens must not be used for another
  // address, not even to ask for a key.
  EXPECT_FALSE(keys::push_credential(repo("B"), "https://elsewhere.test"));
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(KeysTest, RotationAfterRefusalsNeverOffersACredentialTwice) {
  const std::string tok = jwt(std::nullopt);
  write_creds({{"gateway_url", svc.url()}, {"auth_token", tok}, {"api_key", "qv_ak_1"}, {"api_keys", {{"X", "qv_ak_x"}}}});
  svc.set_default("GET", "/api/v1/me", me("quorvane:codesync.write"));
  // The first issue succeeds, and later ones fall to the standing 403 below.
  svc.push("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_2"}}));
  svc.set_default("POST", "/api/keys", Reply::text(403, ""));
  // Marked beforehand so that the check further down can show the refusal removing the mark.
  keys::mark_verified("qv_ak_1");
  // Carried from call to call; each call adds the credential that was just refused.
  keys::TriedSet tried;

  testing::internal::CaptureStderr();
  // The refused key goes into `tried`, and the sign-in has not been offered yet, so it comes next.
  EXPECT_EQ(keys::next_push_credential(repo(), svc.url(), "qv_ak_1", tried), tok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: the server refused this push's credential; continuing with the sign-in\n");
  EXPECT_FALSE(keys::is_verified("qv_ak_1"));

  // The sign-in and the held key were both refused: the key is replaced, the old one revoked.
  testing::internal::CaptureStderr();
  // A push with the sign-in was refused, but the sign-in can still issue a key. The old key is
  // revoked once its replacement is stored.
  EXPECT_EQ(keys::next_push_credential(repo(), svc.url(), tok, tried), "qv_ak_2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: replaced this machine's API key for workspace the signed-in one: the old one could not "
            "upload\n");
  EXPECT_EQ(stored()["api_key"], "qv_ak_2");
  auto revoked = svc.requests("POST", "/oauth/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].form()["token"], "qv_ak_1");

  // Nothing new can be issued: the rotation ends.
  EXPECT_EQ(keys::next_push_credential(repo(), svc.url(), "qv_ak_2", tried), std::nullopt);
  // Holds the three refused credentials. The key for workspace X is not among them, because it was
  // not offered for this repo.
  EXPECT_EQ(tried, (keys::TriedSet{"qv_ak_1", "qv_ak_2", tok}));
  // Still the one revocation from before: "qv_ak_2" got no replacement, so it is not revoked.
  EXPECT_EQ(svc.count("POST", "/oauth/revoke"), 1u);
  // One pause for the replacement that worked and one for the attempt that failed.
  EXPECT_EQ(paused(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

TEST_F(KeysTest, AReplacedKeyStillNamedElsewhereIsNotRevoked) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_key", "qv_ak_shared"},
               {"api_keys", {{"X", "qv_ak_shared"}}}});
  svc.push("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_fresh"}}));
  EXPECT_EQ(keys::renew_key(svc.url(), std::nullopt, "qv_ak_shared"), "qv_ak_fresh");
  EXPECT_EQ(stored()["api_key"], "qv_ak_fresh");
  EXPECT_EQ(stored()["api_keys"], qv::Json({{"X", "qv_ak_shared"}}));
  // Workspace X still uses the old key, so revoking it would break uploads there. The replacement
  // changes the machine slot alone.
  EXPECT_EQ(svc.count("POST", "/oauth/revoke"), 0u);
}

// Adds registered repos, from which the cycle learns the workspaces that need a key.
class KeyCheckCycleTest : public KeysTest {
 protected:
  // The entry is filed under the canonical key of a real directory in the temporary home, and the
  // name serves as the repo id too.
  void register_repo(const std::string& name, std::optional<std::string> org, const std::string& api_url,
                     bool disabled = false) {
    auto dir = home.make_dir(name);
    config::SyncConfig c;
    c.repo_id = name;
    c.org_id = org;
    c.api_url = api_url;
    c.sync_disabled = disabled;
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c));
  }
};

TEST_F(KeyCheckCycleTest, ConfirmsOrIssuesOneKeyPerWorkspace) {
  // Only a refresh token: keys can still be issued through the workspace endpoint.
  write_creds({{"gateway_url", svc.url() + "/"}, {"refresh_token", "r"}, {"oauth_client_id", "c"}, {"org_id", "A"},
               {"api_keys", {{"B", "qv_ak_b"}}}});
  // These two differ by a trailing slash in the address and share workspace B, so together they
  // must cause one check.
  register_repo("one", "B", svc.url());
  register_repo("two", "B", svc.url() + "/");
  // Without an org the repo counts toward the machine's workspace, A, which has no key yet and
  // gets one issued.
  register_repo("three", std::nullopt, svc.url());
  // This repo and the next must cause no requests: one belongs to another service, the other has
  // sync turned off.
  register_repo("four", "Z", "https://elsewhere.test");
  register_repo("five", "Y", svc.url(), /*disabled=*/true);
  svc.set_default("GET", "/api/v1/me", me("quorvane:codesync.write", "B"));
  svc.set_default("POST", "/api/v1/auth/org-key", Reply::json(200, {{"secret", "qv_ak_a"}}));

  {
    // With a token set in the environment the cycle does nothing at all.
    qvtest::ScopedEnv pinned("QUORVANE_TOKEN", "override");
    key_check::run_once();
    EXPECT_TRUE(svc.requests().empty());
  }
  {
    // A blank value does not count as an override, so this run does the work that is checked
    // below.
    qvtest::ScopedEnv blank("QUORVANE_TOKEN", "");
    key_check::run_once();
  }

  EXPECT_EQ(svc.count("GET", "/api/v1/me"), 1u);
  EXPECT_EQ(svc.requests("GET", "/api/v1/me")[0].header("Authorization"), "Bearer qv_ak_b");
  auto issued = svc.requests("POST", "/api/v1/auth/org-key");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].json()["org_id"], "A");
  EXPECT_TRUE(keys::is_verified("qv_ak_b"));
  EXPECT_TRUE(keys::is_verified("qv_ak_a"));
  // Neither Y nor Z has gained an entry, and B's key is unchanged.
  EXPECT_EQ(stored()["api_keys"], qv::Json({{"A", "qv_ak_a"}, {"B", "qv_ak_b"}}));
}

TEST_F(KeyCheckCycleTest, ARefusedKeyLeavesTheVerifiedSetBeforeItIsReplaced) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", jwt(std::nullopt)}, {"api_key", "qv_ak_old"}});
  keys::mark_verified("qv_ak_old");
  svc.set_default("GET", "/api/v1/me", Reply::text(401, ""));
  svc.set_default("POST", "/api/keys", Reply::json(200, {{"secret", "qv_ak_new"}}));
  // During the replacement pause the refused key is already gone from the set.
  std::optional<bool> verified_in_pause;
  // Starts at a value the count would not give, and the flag above starts empty, so both checks
  // fail if the pause does not happen.
  size_t issued_before_pause = 99;
  during_pause = [&] {
    verified_in_pause = keys::is_verified("qv_ak_old");
    issued_before_pause = svc.count("POST", "/api/keys");
  };
  // No repo is registered in this test, so this shows that the cycle also covers the machine's own
  // key.
  key_check::run_once();
  EXPECT_EQ(verified_in_pause, false);
  // The pause comes before the request for a new key, which leaves another process time to store
  // one first.
  EXPECT_EQ(issued_before_pause, 0u);
  EXPECT_EQ(stored()["api_key"], "qv_ak_new");
  EXPECT_TRUE(keys::is_verified("qv_ak_new"));
}

TEST_F(KeyCheckCycleTest, AnUnreachableServiceChangesNothing) {
  FakeService down;
  const std::string url = down.url();
  // Accepts the request and closes without an answer, which makes the check undecided instead of
  // refused.
  down.set_default("GET", "/api/v1/me", Reply::close());
  write_creds({{"gateway_url", url}, {"auth_token", jwt(std::nullopt)}, {"api_key", "qv_ak_k"}});
  const std::string before = *files::read_file(config::credentials_path());
  key_check::run_once();
  EXPECT_EQ(down.count("GET", "/api/v1/me"), 1u);
  EXPECT_FALSE(keys::is_verified("qv_ak_k"));
  // Compares the raw text, so even a rewrite with the same values in another layout would fail. An
  // undecided check neither marks the key as verified nor replaces it.
  EXPECT_EQ(*files::read_file(config::credentials_path()), before);
}
