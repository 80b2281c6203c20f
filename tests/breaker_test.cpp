#include "bin/quorvane-sync/upload/breaker.hpp"

#include <gtest/gtest.h>

#include "bin/quorvane-sync/upload/ingest.hpp"

namespace {

TEST(FailureClass, Table) {
  struct Case {
    std::string text;
    std::string want;
    bool needs_user;
  } cases[] = {
      {"Ingest denied (413) payload_too_large", "http 413 payload_too_large", false},
      {"(401): Unauthorized", "http 401 unauthorized", true},
      {"ingest failed (401) invalid_token | body: {}", "http 401 invalid_token", true},
      {"(404) this repository", "http 404", false},
      {"(404) the repository", "http 404", false},
      {"(404) abc", "http 404", false},
      {"(404) a_b", "http 404 a_b", false},
      {"ingest failed (404) unknown_repo: not registered | body: {\"error\":\"unknown_repo\"}",
       "http 404 unknown_repo", false},
      {"(400) bad_request", "http 400 bad_request", true},
      {"(403)", "http 403", true},
      {"(503) retry later", "server", false},
      {"ingest failed (500): <html>oops</html>", "server", false},
      {"request failed: status code 502", "server", false},
      {"ingest-status failed: http://h/api/v1/ingest/j: status code 403", "http 403", true},
      {"(007)", "http 7", false},
      {"dns failed (429)", "http 429", false},
      {"status code 4xx and connection refused", "network", false},
      {"status code +42", "http 42", false},
      {"ingest chunk 3 gave up after 2100s", "timeout", false},
      {"ingest job j1 timed out client-side after 2100s", "timeout", false},
      {"invalid network configuration: HTTPS_PROXY=x is not a URL", "config", true},
      {"operation timed out", "network", false},
      {"Connection refused (os error 61)", "network", false},
      {"POST http://x/api/v1/ingest: network error: connection reset by peer", "network", false},
      {"ingest job j1 failed: worker crashed", "server", false},
      {"upload: ingest job j1 failed", "upload: ingest job j# failed", false},
      {"Parse error at line 12, column 7 | body: oops", "parse error at line #, column #", false},
      {"", "", false},
      {"   Spaces Around 42   ", "spaces around #", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string cls = breaker::failure_class(c.text);
    EXPECT_EQ(cls, c.want);
    EXPECT_EQ(breaker::needs_the_user(cls), c.needs_user);
  }
}

TEST(FailureClass, LongMessagesKeepTheirFirst120Characters) {
  std::string msg(300, 'x');
  EXPECT_EQ(breaker::failure_class(msg), std::string(120, 'x'));
  // Characters, not bytes: a multi-byte character is never cut.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  std::string cls = breaker::failure_class(wide);
  EXPECT_EQ(cls.size(), 240u);
}

// An error's kind decides its class; words in a message, which may quote a path, an element id or
// a service's URL, never turn it into another class. An error of no kind is read as a text.
TEST(FailureClass, KindsDecideWhateverTheWords) {
  using qv::ErrorKind;
  struct Case {
    const char* what;
    qv::Error error;
    std::string want;
  } cases[] = {
      {"refusal quoting an element id",
       qv::fail(ErrorKind::Refusal, "chunk 3 rejected: a single element, `src/timed out (500).rs` at 2048 KiB"),
       "chunk # rejected: a single element, `src/timed out (#).rs` at # kib"},
      {"local write under a folder named like a network failure",
       qv::fail(ErrorKind::LocalIo, "write /home/u/broken pipe/x.tmp: No space left on device"),
       "write /home/u/broken pipe/x.tmp: no space left on device"},
      {"status whose URL holds a parenthesised number",
       qv::Error::http(403, "", "ingest-status failed: https://h/api/v1/ingest/j(500): status code 403"), "http 403"},
      {"status with the service's error code", qv::Error::http(404, "Unknown_Repo", "ingest failed (404) x"),
       "http 404 unknown_repo"},
      {"status with a short reason", qv::Error::http(401, "the sign-in has ended", "ingest denied (401): x"),
       "http 401"},
      {"server status", qv::Error::http(502, "bad_gateway", "x"), "server"},
      {"timeout", qv::fail(ErrorKind::Timeout, "ingest chunk 2 gave up after 2100s"), "timeout"},
      {"transport", qv::fail(ErrorKind::Transport, "POST https://h/(404): connection failed"), "network"},
      {"config", qv::fail(ErrorKind::Config, "invalid network configuration: HTTPS_PROXY (401)"), "config"},
      {"failed job", qv::fail(ErrorKind::JobFailed, "ingest job j (401) failed: x"), "server"},
      {"kind kept under context", qv::fail(ErrorKind::Timeout, "gave up").context("sync (404) a_b"), "timeout"},
      {"no kind: read as a text", qv::fail("dns failed (429)"), "http 429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(breaker::failure_class(c.error), c.want);
  }
}

TEST(NeedsTheUser, ExactForms) {
  for (const char* yes : {"config", "http 400", "http 401", "http 403", "http 401 invalid_token"})
    EXPECT_TRUE(breaker::needs_the_user(yes)) << yes;
  for (const char* no : {"http 404", "http 4", "server", "timeout", "network", "", "configs", "http 429"})
    EXPECT_FALSE(breaker::needs_the_user(no)) << no;
}

TEST(HumanMessage, MigrationWaitsBecomeTheirDescription) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"quorvane-waiting:graph_migrating:30:   Moving to a larger cluster  ", "Moving to a larger cluster"},
      {"quorvane-waiting:graph_migrating:30", "Your graph is moving to your new plan's hardware."},
      {"quorvane-waiting:graph_migrating:30:    ", "Your graph is moving to your new plan's hardware."},
      {"quorvane-waiting:graph_migrating:600: a: b", "a: b"},
      {"ingest failed (500): x", "ingest failed (500): x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ingest::human_message(c.text), c.want);
  }
}

}  // namespace
