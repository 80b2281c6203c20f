/*
 * Fixes what failure_class makes of an error and which of those classes needs_the_user picks out.
 * An error with a kind maps to a short fixed class or to its HTTP status, while one without a
 * telling kind is classed by its own message after normalising. The second function reads the
 * class as plain text, so the exact spelling produced by the first is a contract between them. A
 * change to either wording has to be made in both.
 */
#include "bin/quorvane-sync/upload/breaker.hpp"

#include <gtest/gtest.h>


namespace {

TEST(FailureClass, LongMessagesKeepTheirFirst120Characters) {
  std::string msg(300, 'x');
  // An error made from a bare message has no status to go by, so its text becomes the class: 300
  // characters in, the first 120 out.
  EXPECT_EQ(breaker::failure_class(qv::fail(msg)), std::string(120, 'x'));
  // Characters, not bytes: a multi-byte character is never cut.
  std::string wide;
  // Each é takes two bytes in UTF-8, so this is 200 characters in 400 bytes.
  for (int i = 0; i < 200; ++i) wide += "é";
  std::string cls = breaker::failure_class(qv::fail(qv::ErrorKind::Refusal, wide));
  // 120 kept characters of two bytes give 240; a cut counted in bytes would keep only 60
  // characters.
  EXPECT_EQ(cls.size(), 240u);
  // Four steps show here: outer spaces go, letters are lowered, the digit run 42 becomes one #,
  // and everything from the body separator on is dropped.
  EXPECT_EQ(breaker::failure_class(qv::fail("   Spaces Around 42 | body: {\"a\":1}")), "spaces around #");
}

// An error's kind decides its class; words in a message, which may quote a path, an element id or
// a service's URL, never turn it into another class, whatever kind the error has.
TEST(FailureClass, KindsDecideWhateverTheWords) {
  using qv::ErrorKind;
  // The wanted text is compared whole, so a row also proves that nothing extra is appended to a
  // class.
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
      {"a 401 that ended the sign-in",
       qv::fail(ErrorKind::SignedOut, "ingest denied (401): x").with_status(401, "the sign-in has ended"), "http 401"},
      {"no kind, words of a status", qv::fail("dns failed (429)"), "dns failed (#)"},
      {"no kind, words of a network failure", qv::fail("Connection refused (os error 61)"),
       "connection refused (os error #)"},
      {"no kind, words of a configuration failure", qv::fail("invalid network configuration: x"),
       "invalid network configuration: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(breaker::failure_class(c.error), c.want);
  }
}

TEST(NeedsTheUser, ExactForms) {
  // A service code may follow the status, as in the last entry, without changing the answer.
  for (const char* yes : {"config", "http 400", "http 401", "http 403", "http 401 invalid_token"})
    EXPECT_TRUE(breaker::needs_the_user(yes)) << yes;
  // "http 4" and "configs" are near misses of accepted classes, so loose prefix matching in either
  // direction would fail here.
  for (const char* no : {"http 404", "http 4", "server", "timeout", "network", "", "configs", "http 429"})
    EXPECT_FALSE(breaker::needs_the_user(no)) << no;
}

}  // namespace
