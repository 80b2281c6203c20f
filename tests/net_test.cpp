// The proxy decision, the HTTP agent against a local stand-in service, TLS trust and proxies
// end to end. Settings that a process reads once (proxy variables, extra roots) are exercised
// in child processes of qv_net_probe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "net/agent.hpp"
#include "net/base64.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "support/fake_proxy.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"

using namespace std::chrono_literals;
using qvtest::FakeService;
using qvtest::Reply;

namespace {

const char* const PROXY_VARS[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

// Sets the proxy variables for one case (the others unset) and restores them afterwards.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& vars) : wanted_(vars.begin(), vars.end()) {
    for (const char* v : PROXY_VARS) wanted_.emplace(v, std::nullopt);
    for (const auto& [name, value] : wanted_) scoped_.emplace_back(name.c_str(), value);
  }

 private:
  std::map<std::string, std::optional<std::string>> wanted_;  // outlives the scopes that name its keys
  std::deque<qvtest::ScopedEnv> scoped_;
};

// "direct", "host:port", or the error text.
std::string decide(const std::map<std::string, std::string>& vars, const std::string& url) {
  ScopedProxyEnv env(vars);
  auto d = net::ProxyEnv::from_env().proxy_for(url);
  if (!d) return d.error().to_string();
  if (!*d) return "direct";
  return (*d)->host + ":" + std::to_string((*d)->port);
}

}  // namespace

TEST(ProxyDecision, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string expect;
  };
  const std::string cfg = "invalid network configuration: ";
  const Case cases[] = {
      {{{"HTTPS_PROXY", "proxy.test:3128"}}, "https://api.example.com/x", "proxy.test:3128"},
      {{{"HTTPS_PROXY", "http://proxy.test"}}, "https://api.example.com", "proxy.test:80"},
      {{{"HTTPS_PROXY", "HTTP://proxy.test:8080/"}}, "https://api.example.com", "proxy.test:8080"},
      {{{"HTTPS_PROXY", " http://u:p@proxy.test:8080/path "}}, "https://api.example.com", "proxy.test:8080"},
      {{{"HTTPS_PROXY", "https://proxy.test:443"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY uses a https:// proxy; only http:// proxies are supported (the connection to an "
             "https:// server stays encrypted end to end through it)"},
      {{{"HTTPS_PROXY", "socks5://proxy.test:1080"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY uses a socks5:// proxy; only http:// proxies are supported (the connection to an "
             "https:// server stays encrypted end to end through it)"},
      {{{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY names an IPv6 address; give the proxy's host name instead"},
      {{{"HTTPS_PROXY", "http://:3128"}}, "https://api.example.com", cfg + "HTTPS_PROXY has no proxy host: \"http://:3128\""},
      {{{"HTTPS_PROXY", "http://user:secret@:3128"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has no proxy host: \"http://:3128\""},
      {{{"HTTPS_PROXY", "http://proxy.test:"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has a port that is not a number: \"\""},
      {{{"HTTPS_PROXY", "http://proxy.test:99999"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has a port that is not a number: \"99999\""},
      // A "/" left unencoded in a password: nothing of the credentials reaches the message.
      {{{"HTTPS_PROXY", "http://user:pass/word@proxy.test:3128"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has a port that is not a number: \"***\""},
      {{{"HTTPS_PROXY", "http:///user:pass@proxy.test"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has no proxy host: \"http://proxy.test\""},
      {{{"HTTPS_PROXY", "http://us%3Aer:pw@proxy.test:1"}}, "https://api.example.com",
       cfg + "HTTPS_PROXY has a proxy user name containing ':', which cannot be sent"},
      // Loopback never goes through a proxy, whatever the variables say.
      {{{"HTTPS_PROXY", "proxy.test:1"}, {"HTTP_PROXY", "proxy.test:1"}}, "https://localhost:8443", "direct"},
      {{{"HTTPS_PROXY", "proxy.test:1"}}, "https://app.localhost", "direct"},
      {{{"HTTP_PROXY", "proxy.test:1"}}, "http://127.0.0.5:80/x", "direct"},
      {{{"HTTPS_PROXY", "proxy.test:1"}}, "https://[::1]:443", "direct"},
      {{{"HTTPS_PROXY", "socks5://bad"}}, "https://127.0.0.1:9", "direct"},
      // Exceptions.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".intranet.test"}}, "https://intranet.test", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".intranet.test"}}, "https://api.intranet.test", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".intranet.test"}}, "https://notintranet.test", "p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.intranet.test"}}, "https://API.Intranet.Test.", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3", "p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/33"}}, "https://10.1.2.3", "p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]/", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "intranet.test:8443"}}, "https://intranet.test:8443", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "intranet.test:8443"}}, "https://intranet.test", "p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "p:2"}, {"NO_PROXY", "example.com:443"}}, "https://example.com", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "p:2"}, {"NO_PROXY", "example.com:443"}}, "http://example.com", "p:2"},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "a.test b.test,\u00a0c.test"}}, "https://c.test", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https://anything.test", "direct"},
      // Scheme selection and variable preference.
      {{{"HTTP_PROXY", "p:2"}}, "https://api.example.com", "direct"},
      {{{"HTTP_PROXY", "p:2"}}, "http://api.example.com", "p:2"},
      {{{"HTTPS_PROXY", "   "}, {"https_proxy", "low.test:7"}}, "https://api.example.com", "low.test:7"},
      {{{"HTTPS_PROXY", "\t"}, {"https_proxy", "socks5://x"}}, "https://api.example.com",
       cfg + "https_proxy uses a socks5:// proxy; only http:// proxies are supported (the connection to an "
             "https:// server stays encrypted end to end through it)"},
      {{{"HTTPS_PROXY", "p:1"}}, "ftp://files.example.com", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second));
    EXPECT_EQ(decide(c.env, c.url), c.expect);
  }
}

TEST(ProxyDecision, CredentialsArePercentDecoded) {
  struct Case {
    std::string value;
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"http://user%40corp:pa%3Ass@proxy.test:3128", "user@corp", "pa:ss"},
      {"http://bob@proxy.test:3128", "bob", ""},
      {"proxy.test:3128", std::nullopt, std::nullopt},
      {"http://a%zz:b%@proxy.test", "a%zz", "b%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = net::ProxySpec::parse(c.value, "HTTPS_PROXY");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, "proxy.test");
  }
}

TEST(ProxyDecision, HostAndPortHelpers) {
  EXPECT_EQ(net::split_host_port("[::1]:8080"), std::make_pair(std::string("::1"), std::optional<uint16_t>(8080)));
  EXPECT_EQ(net::split_host_port("::1"), std::make_pair(std::string("::1"), std::optional<uint16_t>()));
  EXPECT_EQ(net::split_host_port("host:+80"), std::make_pair(std::string("host"), std::optional<uint16_t>(80)));
  EXPECT_EQ(net::split_host_port("host:65536"), std::make_pair(std::string("host:65536"), std::optional<uint16_t>()));
  EXPECT_EQ(net::split_host_port("host:"), std::make_pair(std::string("host:"), std::optional<uint16_t>()));
  auto t = net::url_target("HTTPS://user:pw@Example.COM:444/path?q#f");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scheme, "https");
  EXPECT_EQ(t->host, "Example.COM");
  EXPECT_EQ(t->port, 444);
  EXPECT_EQ(net::url_target("http://[fe80::1]/")->host, "fe80::1");
  EXPECT_EQ(net::url_target("http://h")->port, 80);
  EXPECT_FALSE(net::url_target("example.com"));
  EXPECT_EQ(net::normalize_host("[::1]"), "::1");
  EXPECT_EQ(net::normalize_host("Api.Example.COM.."), "api.example.com");
  EXPECT_EQ(net::percent_decode("a%2fb%ZZ%"), "a/b%ZZ%");
  EXPECT_EQ(net::percent_decode("%ff"), "\xEF\xBF\xBD");
}

TEST(Encoding, Base64AndForms) {
  EXPECT_EQ(base64::encode("bob:"), "Ym9iOg==");
  EXPECT_EQ(base64::encode("user:pa:ss"), "dXNlcjpwYTpzcw==");
  EXPECT_EQ(base64::decode("Ym9iOg=="), "bob:");
  EXPECT_EQ(base64::decode_url_nopad("eyJhIjoiPz8_In0"), "{\"a\":\"??\x3f\"}");
  EXPECT_FALSE(base64::decode_url_nopad("a"));
  EXPECT_FALSE(base64::decode_url_nopad("ab+c"));
  EXPECT_EQ(net::form_encode({{"grant_type", "refresh_token"}, {"token", "a b&c=d/é"}}),
            "grant_type=refresh_token&token=a+b%26c%3Dd%2F%C3%A9");
}

TEST(Agent, UserAgentNamesVersionSystemAndArchitecture) {
  const std::string& ua = net::user_agent::ua();
#if defined(__aarch64__)
  EXPECT_EQ(ua, "quorvane-sync/0.4.414 (linux; aarch64)");
#else
  EXPECT_EQ(ua, "quorvane-sync/0.4.414 (linux; x86_64)");
#endif
}

class AgentTest : public ::testing::Test {
 protected:
  FakeService svc;
  net::Agent agent() {
    auto a = net::agent_for(svc.url(), 5s);
    EXPECT_TRUE(a) << a.error().to_string();
    return std::move(a).value();
  }
};

TEST_F(AgentTest, SendsHeadersAndBodiesAndReadsReplies) {
  svc.set_default("POST", "/api/v1/thing", Reply::json(201, {{"ok", true}}).header("X-Reply", "yes"));
  svc.set_default("GET", "/missing", Reply::text(404, "nope"));
  auto a = agent();
  auto r = a.post_json(svc.url() + "/api/v1/thing?x=1", {{"z", 1}, {"a", "é"}}, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto seen = svc.requests("POST", "/api/v1/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/thing?x=1");
  EXPECT_EQ(seen[0].body, "{\"a\":\"é\",\"z\":1}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("User-Agent"), net::user_agent::ua());
  EXPECT_FALSE(seen[0].header("Expect"));

  // An error status is a reply, not a failure; the same agent serves the next request.
  auto miss = a.get(svc.url() + "/missing");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "nope");
  EXPECT_EQ(net::status_error_text(*miss), svc.url() + "/missing: status code 404");

  auto form = a.post_form(svc.url() + "/form", {{"grant_type", "refresh_token"}, {"refresh_token", "r t"}});
  ASSERT_TRUE(form);
  auto f = svc.requests("POST", "/form").at(0);
  EXPECT_EQ(f.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(f.body, "grant_type=refresh_token&refresh_token=r+t");
}

TEST_F(AgentTest, FollowsRedirectsAndNamesThemInStatusErrors) {
  svc.set_default("GET", "/old", Reply::text(302, "moved along").header("Location", "/new"));
  svc.set_default("GET", "/new", Reply::text(403, "denied"));
  auto r = agent().get(svc.url() + "/old");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "denied");
  EXPECT_EQ(net::status_error_text(*r),
            svc.url() + "/new: status code 403 (redirected from " + svc.url() + "/old)");

  // A request that carries a credential follows a redirect on the same origin only; one without
  // a credential may go elsewhere.
  FakeService elsewhere;
  elsewhere.set_default("GET", "/landing", Reply::text(200, "landed"));
  elsewhere.set_default("POST", "/landing", Reply::text(200, "landed"));
  svc.set_default("GET", "/same", Reply::text(302, "").header("Location", "/new"));
  svc.set_default("GET", "/away", Reply::text(302, "").header("Location", elsewhere.url() + "/landing"));
  svc.set_default("POST", "/away", Reply::text(307, "").header("Location", elsewhere.url() + "/landing"));
  auto a = agent();
  ASSERT_TRUE(a.get(svc.url() + "/same", {{"Authorization", "Bearer secret-token"}}));
  EXPECT_EQ(svc.requests("GET", "/new").back().header("Authorization"), "Bearer secret-token");
  auto away = a.get(svc.url() + "/away", {{"Authorization", "Bearer secret-token"}});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "GET " + svc.url() + "/away: redirect refused: a request that carries credentials "
                                    "is never sent on to another origin (" + elsewhere.url() + "/landing)");
  auto body = a.post(svc.url() + "/away", "refresh_token=r1", "application/x-www-form-urlencoded");
  ASSERT_FALSE(body) << "a body may hold a credential";
  EXPECT_EQ(elsewhere.count("GET", "/landing") + elsewhere.count("POST", "/landing"), 0u);
  auto plain = a.get(svc.url() + "/away");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "landed");
}

TEST(Redirects, HttpsNeverGoesOnOverHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool credential;
    bool refused;
  };
  const Case cases[] = {
      {"https://a.example/x", "http://a.example/y", false, true},
      {"HTTPS://a.example/x", "http://a.example/y", false, true},
      {"https://a.example/x", "https://b.example/y", false, false},
      {"https://a.example/x", "https://b.example/y", true, true},
      {"https://a.example/x", "https://A.example:443/y", true, false},
      {"http://a.example/x", "https://a.example/y", true, true},
      {"http://a.example/x", "http://a.example:8080/y", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(net::redirect_refusal(c.from, c.to, c.credential).has_value(), c.refused);
  }
}

TEST_F(AgentTest, ReplyBodiesAreCapped) {
  svc.set_default("GET", "/big", Reply::text(200, std::string(3000, 'x')));
  auto a = agent();
  net::AgentSettings s = a.settings();
  s.max_reply_bytes = 2048;
  net::Agent small(s);
  auto r = small.get(svc.url() + "/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + svc.url() + "/big: reply too large: more than 2048 bytes");
  s.max_reply_bytes = 4096;
  net::Agent enough(s);
  ASSERT_TRUE(enough.get(svc.url() + "/big"));
}

TEST_F(AgentTest, ScriptedQueueThenDefault) {
  svc.push("GET", "/q", Reply::text(503, "busy"));
  svc.push("GET", "/q", Reply::text(500, "oops"));
  svc.set_default("GET", "/q", Reply::text(200, "fine"));
  auto a = agent();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(a.get(svc.url() + "/q")->status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 500, 200, 200}));
  EXPECT_EQ(a.get(svc.url() + "/unscripted")->status, 404);
}

TEST_F(AgentTest, TransportFailuresUseTheClassifiedPhrases) {
  svc.set_default("GET", "/slow", Reply::text(200, "late").after(3s));
  svc.set_default("GET", "/close", Reply::close());
  svc.set_default("GET", "/reset", Reply::reset());
  uint16_t dead_port;
  {
    FakeService gone;
    dead_port = gone.port();
  }
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/x", 5s, {"GET http://127.0.0.1:", "connection failed", "Connection refused"}},
      {svc.url() + "/slow", 300ms, {"timed out"}},
      {svc.url() + "/close", 5s, {"network error", "connection closed before any reply"}},
      {svc.url() + "/reset", 5s, {"network error"}},
      // A label longer than 63 characters cannot be looked up: the resolver refuses it without
      // asking any name server.
      {"http://" + std::string(64, 'a') + ".invalid/x", 10s, {"dns failed", "failed to lookup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = net::agent_for(c.url, c.timeout);
    ASSERT_TRUE(a);
    auto r = a->get(c.url);
    ASSERT_FALSE(r) << r->status;
    for (const auto& f : c.fragments) EXPECT_NE(r.error().to_string().find(f), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("client-side"), std::string::npos);
  }
}

TEST_F(AgentTest, StreamsOutliveAnOverallDeadlineWhileDataKeepsComing) {
  Reply trickle;
  trickle.content_type = "text/event-stream";
  for (int i = 0; i < 4; ++i) trickle.segments.push_back({300ms, "data: " + std::to_string(i) + "\n\n"});
  svc.set_default("GET", "/stream", trickle);

  auto overall = net::agent_for(svc.url(), 700ms);
  ASSERT_TRUE(overall);
  auto cut = overall->get(svc.url() + "/stream");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().to_string().find("timed out"), std::string::npos);

  auto s = net::stream_agent_for(svc.url(), 2s, 1500ms);
  ASSERT_TRUE(s);
  std::string got;
  int heads = 0;
  net::Request req;
  req.url = svc.url() + "/stream";
  req.headers = {{"Accept", "text/event-stream"}};
  auto r = s->stream(
      req,
      [&](const net::Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
        return true;
      },
      [&](std::string_view data) {
        got.append(data);
        return true;
      });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST_F(AgentTest, StreamsEndOnReadTimeoutOrWhenTheCallerStops) {
  Reply held;
  held.segments.push_back({0ms, "first\n"});
  held.hold_open = true;
  svc.set_default("GET", "/held", held);
  auto s = net::stream_agent_for(svc.url(), 2s, 1s);
  ASSERT_TRUE(s);
  net::Request req;
  req.url = svc.url() + "/held";
  std::string got;
  auto r = s->stream(req, [](const net::Response&) { return true; }, [&](std::string_view p) {
    got.append(p);
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("timed out: no data received for 1s"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(got, "first\n");

  auto stopped = s->stream(req, [](const net::Response&) { return true; }, [](std::string_view) { return false; });
  EXPECT_TRUE(stopped) << stopped.error().to_string();
  auto no_head = s->stream(req, [](const net::Response& h) { return h.status != 200; }, [](std::string_view) { return true; });
  EXPECT_TRUE(no_head);
}

// ---- Settings read once per process: child processes of qv_net_probe. ----

namespace {

struct Probe {
  qv::Json out;
  std::string err;
};

Probe probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {(qvtest::bin_dir() / "tests" / "qv_net_probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  // Start from a clean slate of the variables the probe reads once; later entries win.
  std::map<std::string, std::string> vars;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "QUORVANE_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "ALL_PROXY", "all_proxy"})
    vars[name] = "";
  for (const auto& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  for (const auto& [k, v] : vars) o.env.push_back(k + "=" + v);
  o.timeout = 30s;
  auto r = proc::run(argv, o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().to_string());
  Probe p;
  if (!r) return p;
  p.err = r->err;
  auto doc = json::parse(r->out);
  if (doc) p.out = *doc;
  return p;
}

std::string error_of(const Probe& p) { return p.out.value("error", std::string()); }

}  // namespace

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string e = qvtest::make_test_pki(dir.path().string());
    ASSERT_EQ(e, "");
    trusted = std::make_unique<FakeService>(pem("server.pem"), pem("server.key"));
    trusted->set_default("GET", "/hello", Reply::text(200, "hi over tls"));
  }
  std::string pem(const std::string& name) const { return (dir.path() / name).string(); }

  qvtest::TempDir dir;
  std::unique_ptr<FakeService> trusted;
};

TEST_F(TlsTest, ServerCertificatesAreCheckedAgainstTheRoots) {
  const std::string url = trusted->url() + "/hello";
  auto plain = probe({url}, {});
  EXPECT_NE(error_of(plain).find("TLS error"), std::string::npos) << plain.out.dump();
  EXPECT_FALSE(plain.out.contains("status"));

  auto with_ca = probe({url}, {"QUORVANE_CA_BUNDLE=" + pem("ca.pem")});
  EXPECT_EQ(with_ca.out.value("status", 0), 200) << with_ca.out.dump();
  EXPECT_EQ(with_ca.out.value("body", ""), "hi over tls");

  // The operating system's roots come from SSL_CERT_FILE when it is set.
  auto os_file = probe({url}, {"SSL_CERT_FILE=" + pem("ca.pem")});
  EXPECT_EQ(os_file.out.value("status", 0), 200) << os_file.out.dump();

  // A self-signed certificate nobody vouches for stays untrusted.
  FakeService untrusted(pem("untrusted.pem"), pem("untrusted.key"));
  auto bad = probe({untrusted.url() + "/hello"}, {"QUORVANE_CA_BUNDLE=" + pem("ca.pem")});
  EXPECT_NE(error_of(bad).find("TLS error"), std::string::npos) << bad.out.dump();
  EXPECT_EQ(untrusted.count("GET", "/hello"), 0u);
}

TEST_F(TlsTest, ABrokenExtraRootsFileFailsEveryAgentWithItsReason) {
  const std::string cfg = "invalid network configuration: ";
  const std::string key_only = pem("key-only.pem");
  files::write_atomic(key_only, *files::read_file(pem("server.key")), 0644).value();
  const std::string second_bad = pem("second-bad.pem");
  std::string junk_block = "-----BEGIN CERTIFICATE-----\n" + base64::encode("definitely not DER") + "\n-----END CERTIFICATE-----\n";
  files::write_atomic(second_bad, *files::read_file(pem("ca.pem")) + junk_block, 0644).value();
  const std::string truncated = pem("truncated.pem");
  files::write_atomic(truncated, "-----BEGIN CERTIFICATE-----\nMIIB\n", 0644).value();
  const std::string missing = pem("missing.pem");

  struct Case {
    std::string bundle;
    std::string expect_prefix;
  };
  const Case cases[] = {
      {missing, cfg + "QUORVANE_CA_BUNDLE=" + missing + " cannot be read: No such file or directory"},
      {key_only, cfg + "QUORVANE_CA_BUNDLE=" + key_only +
                     " contains no certificates (expected one or more -----BEGIN CERTIFICATE----- blocks)"},
      {second_bad, cfg + "certificate 2 in QUORVANE_CA_BUNDLE=" + second_bad + " is not a usable CA certificate: "},
      {truncated, cfg + "QUORVANE_CA_BUNDLE=" + truncated + " is not a valid PEM bundle: "},
  };
  FakeService plain_http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    // Also for a target that needs neither TLS nor a proxy.
    auto p = probe({plain_http.url() + "/x"}, {"QUORVANE_CA_BUNDLE=" + c.bundle});
    EXPECT_EQ(error_of(p).substr(0, c.expect_prefix.size()), c.expect_prefix) << p.out.dump();
  }
  // A blank setting names no file at all.
  auto blank = probe({plain_http.url() + "/x"}, {"QUORVANE_CA_BUNDLE=   "});
  EXPECT_EQ(blank.out.value("status", 0), 404) << blank.out.dump();
}

TEST_F(TlsTest, AnUnreadableSystemStoreOnlyWarns) {
  FakeService plain_http;
  auto p = probe({plain_http.url() + "/x"}, {"SSL_CERT_FILE=" + pem("nowhere.pem"), "QUORVANE_CA_BUNDLE=" + pem("ca.pem")});
  EXPECT_EQ(p.out.value("status", 0), 404) << p.out.dump();
  EXPECT_NE(p.err.find("quorvane: the operating system certificate store could not be read (could not load PEM file"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("; using the bundled roots and QUORVANE_CA_BUNDLE\n"), std::string::npos) << p.err;

  // Roots that load, even alongside an error, print nothing.
  auto quiet = probe({plain_http.url() + "/x"}, {"SSL_CERT_FILE=" + pem("ca.pem"), "SSL_CERT_DIR=" + pem("no-dir")});
  EXPECT_EQ(quiet.err, "");
}

TEST(BuiltinRoots, ArePublicRootCertificates) {
  auto certs = net::pem_certificates(net::builtin_roots_pem());
  ASSERT_TRUE(certs);
  EXPECT_GT(certs->size(), 100u);
  EXPECT_NE(net::builtin_roots_pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(TlsTest, ProxiesCarryPlainRequestsAndTunnelTls) {
  qvtest::FakeProxy proxy;
  FakeService plain_http;
  plain_http.set_default("GET", "/hello", Reply::text(200, "hi plain"));

  // Plain http: the absolute-form request carries the proxy credentials itself.
  proxy.route_all_to(plain_http.port());
  auto p = probe({"http://graph.test:" + std::to_string(plain_http.port()) + "/hello"},
                 {"HTTP_PROXY=http://user%40corp:pa%3Ass@" + proxy.address()});
  EXPECT_EQ(p.out.value("body", ""), "hi plain") << p.out.dump();
  auto recs = proxy.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "GET");
  EXPECT_EQ(recs[0].target, "http://graph.test:" + std::to_string(plain_http.port()) + "/hello");
  EXPECT_EQ(recs[0].header("Proxy-Authorization"), "Basic " + base64::encode("user@corp:pa:ss"));

  // https: a CONNECT tunnel with the credentials; the TLS session runs end to end.
  proxy.route_all_to(trusted->port());
  auto t = probe({"https://graph.test:" + std::to_string(trusted->port()) + "/hello"},
                 {"HTTPS_PROXY=bob@" + proxy.address(), "QUORVANE_CA_BUNDLE=" + pem("ca.pem")});
  EXPECT_EQ(t.out.value("body", ""), "hi over tls") << t.out.dump();
  recs = proxy.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].method, "CONNECT");
  EXPECT_EQ(recs[1].target, "graph.test:" + std::to_string(trusted->port()));
  EXPECT_EQ(recs[1].header("Proxy-Authorization"), "Basic " + base64::encode("bob:"));
  EXPECT_EQ(trusted->requests("GET", "/hello").back().header("Proxy-Authorization"), std::nullopt);

  // An invalid proxy fails only the targets that would use it; libcurl's own proxy variables are
  // never consulted.
  auto bad = probe({"https://graph.test/x"}, {"HTTPS_PROXY=socks5://" + proxy.address()});
  EXPECT_NE(error_of(bad).find("invalid network configuration: HTTPS_PROXY uses a socks5:// proxy"), std::string::npos);
  auto loop = probe({plain_http.url() + "/hello"},
                    {"HTTPS_PROXY=socks5://x", "ALL_PROXY=http://" + proxy.address(), "all_proxy=http://" + proxy.address()});
  EXPECT_EQ(loop.out.value("body", ""), "hi plain") << loop.out.dump();
  EXPECT_EQ(proxy.records().size(), 2u);

  // A proxy that cannot be reached fails as a connection failure that names no credentials.
  uint16_t dead_port;
  {
    FakeService gone;
    dead_port = gone.port();
  }
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string var = scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
    auto dead = probe({scheme + "://graph.test/x"},
                      {var + "=http://agent%40corp:s3cr%2Fet@127.0.0.1:" + std::to_string(dead_port)});
    const std::string err = error_of(dead);
    EXPECT_NE(err.find("connection failed"), std::string::npos) << err;
    for (const char* secret : {"s3cr", "agent", "%40", "corp"}) EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

TEST(FakeServiceProgram, IsScriptedAndQueriedFromOutside) {
  qvtest::TempDir dir;
  const auto script = dir.path() / "script.json";
  qvtest::write_file(script, R"([{"method":"GET","path":"/api/v1/me","replies":[{"status":401}],
                                 "default":{"json":{"credential":{"scope":"s"}}}}])");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string prog = (qvtest::bin_dir() / "tests" / "qv_fake_service").string();
  const std::string script_arg = script.string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("--script"), const_cast<char*>(script_arg.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string base = "http://127.0.0.1:" + line;

  auto a = net::agent_for(base, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get(base + "/api/v1/me")->status, 401);
  EXPECT_EQ(a->get(base + "/api/v1/me")->body, "{\"credential\":{\"scope\":\"s\"}}");
  ASSERT_TRUE(a->post_json(base + "/__control/script",
                           {{"method", "POST"}, {"path", "/api/v1/ingest"}, {"default", {{"status", 202}}}}));
  EXPECT_EQ(a->post_json(base + "/api/v1/ingest", {{"chunk_index", 0}})->status, 202);
  auto seen = json::parse(a->get(base + "/__control/requests")->body);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[2]["path"], "/api/v1/ingest");
  EXPECT_EQ((*seen)[2]["body"], "{\"chunk_index\":0}");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
