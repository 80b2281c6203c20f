// One upload against the stand-in service: chunks, budget shrinking, credential refresh and
// rotation, service waits, transport failures with the probe, and job polling.
#include "bin/quorvane-sync/upload/push_router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-sync/upload/breaker.hpp"
#include "bin/quorvane-sync/upload/ingest.hpp"
#include "net/agent.hpp"
#include "support/scoped_env.hpp"
#include "upload_world.hpp"
#include "util/text.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qvtest::Reply;

namespace {

// The index goes into the id, so each element of one upload can be told apart, as in
// `r1:f.py#chunk:0`. `pad` sets the length of the text property and so drives the size of the JSON
// body: 40'000 gives an element a little over 40 KB.
model::Element chunk_node(size_t i, size_t pad = 10) {
  return model::node(model::CODE_CHUNK, "r1:f.py#chunk:" + std::to_string(i),
                     model::props({{"text", std::string(pad, 'x')}}));
}

// Ids run from 0 to n-1 in order. Tests choose `n` and `pad` together to steer how many chunks a
// given body budget yields.
std::vector<model::Element> nodes(size_t n, size_t pad = 10) {
  std::vector<model::Element> out;
  for (size_t i = 0; i < n; ++i) out.push_back(chunk_node(i, pad));
  return out;
}

class Push : public ::testing::Test {
 protected:
  void SetUp() override { cfg = world.register_repo(world.home() / "repo"); }

  qv::Result<push_router::PushTotals> push(const std::vector<model::Element>& els,
                                           const std::vector<qv::Json>& dels = {}) {
    return push_router::push(cfg, els, dels, nullptr);
  }
  // Runs the upload with standard error captured into `err`.
  qv::Result<push_router::PushTotals> push_capturing(const std::vector<model::Element>& els) {
    ::testing::internal::CaptureStderr();
    // The capture has to be closed before returning, because GoogleTest allows one standard error
    // capturer at a time. `push` reports failure through its result, so a failed upload still
    // reaches the closing call.
    auto r = push(els);
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Folds success and failure into one string, so that a table can hold both kinds of outcome and
  // compare them with a single check. It also keeps error() from being called on a successful
  // result.
  static std::string message(const qv::Result<push_router::PushTotals>& r) {
    return r.ok() ? std::string("<success>") : r.error().message();
  }
  // Queues a single refresh reply. It also carries a new refresh token, as a service that rotates
  // refresh tokens would send.
  void serve_refresh(const std::string& new_token) {
    world.svc().service().push("POST", "/oauth/token",
                               Reply::json(200, {{"access_token", new_token}, {"refresh_token", "refresh-2"}}));
  }

  qvtest::UploadWorld world;
  config::SyncConfig cfg;
  // Holds the output of the latest push_capturing call. A plain push leaves it untouched, so it
  // must not be read after one.
  std::string err;
};

TEST_F(Push, ChunksShareOneRunAndAddUpTheJobs) {
  ingest::BODY_BUDGET.store(100'000);  // three chunks of about 40 KB elements
  // Two elements take about 80 KB and a third would pass the 100'000 byte budget, so five nodes
  // split as 2, 2 and 1. The small edge and the delete fit without needing a fourth chunk.
  std::vector<model::Element> els = nodes(5, 40'000);
  els.push_back(model::edge(model::CONTAINS, "repo:r1", "r1:f.py"));
  std::vector<qv::Json> dels{{{"cascade_prefix", true}, {"row_pk", "r1:gone.py"}}};
  auto r = push(els, dels);
  ASSERT_TRUE(r.ok()) << message(r);
  // The third number is the chunk count. The fives and ones match the five nodes and the one edge;
  // the delete shows up in none of the totals.
  EXPECT_EQ(*r, (push_router::PushTotals{5, 1, 3, 5, 1}));

  auto chunks = world.svc().chunks();
  auto uploads = world.svc().uploads();
  ASSERT_EQ(chunks.size(), 3u);
  const std::string run = chunks[0]["ingest_run_id"];
  // The run id has the text form of a version 4 UUID: 36 characters with its hyphens, and the
  // version digit at index 14.
  EXPECT_EQ(run.size(), 36u);
  EXPECT_EQ(run[14], '4');
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i]["chunk_index"], i);
    EXPECT_EQ(chunks[i]["ingest_run_id"], run);
    EXPECT_EQ(chunks[i]["is_final"], i == 2);
    EXPECT_EQ(chunks[i]["repo_id"], "r1");
    // The timestamp is taken once for the run and not per chunk, so all parts of one upload carry
    // the same one.
    EXPECT_EQ(chunks[i]["ts"], chunks[0]["ts"]);
    EXPECT_TRUE(chunks[i]["file_universe"].is_null());
    EXPECT_FALSE(chunks[i].contains("repo_bytes_total"));
    // The key joins run id and chunk index, so two chunks of one run never share a key while both
    // parts stay readable in it.
    EXPECT_EQ(uploads[i].header("Idempotency-Key"), run + ":" + std::to_string(i));
    EXPECT_EQ(uploads[i].header("Authorization"), "Bearer " + world.sign_in_token());
    EXPECT_EQ(uploads[i].header("Content-Type"), "application/json");
    // The budget covers the whole request body, including the JSON around the elements, not just
    // the elements' own sizes.
    EXPECT_LE(uploads[i].body.size(), 100'000u);
  }
  // Deletes go first; the body's members and the elements' members are in key order.
  EXPECT_EQ(chunks[0]["deletes"].size(), 1u);
  // The raw text is compared here because a parsed document would no longer show the order in
  // which the members were written.
  EXPECT_THAT(uploads[0].body, ::testing::StartsWith("{\"chunk_index\":0,\"deletes\":[{\"cascade_prefix\":true,"));
  EXPECT_THAT(uploads[0].body, HasSubstr("{\"id\":\"r1:f.py#chunk:0\",\"kind\":\"node\",\"label\":\"CodeChunk\""));
  EXPECT_EQ(world.svc().polls().size(), 3u);
  EXPECT_EQ(world.svc().polls()[0].header("Authorization"), "Bearer " + world.sign_in_token());
}

TEST_F(Push, EmptyUploadSendsOneFinalChunk) {
  auto r = push({});
  ASSERT_TRUE(r.ok()) << message(r);
  // With nothing to send there is still one request, so the service receives a chunk marked final
  // and the run is closed. That is why the chunk count is 1 beside four zeros.
  EXPECT_EQ(*r, (push_router::PushTotals{0, 0, 1, 0, 0}));
  auto chunks = world.svc().chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["is_final"], true);
  EXPECT_TRUE(chunks[0]["elements"].empty());
}

TEST_F(Push, SizeRefusalsShrinkTheBudget) {
  struct Case {
    const char* name;
    bool state_limit;
    // A stated limit leads to seven eighths of it: 200'000 gives 175'000. Without one, the refused
    // body's size is halved: 400'968 bytes give 200'484. The messages round down to whole KiB,
    // hence 391, 195 and 170.
    uint64_t want_budget;
    const char* want_line;
  } cases[] = {
      {"stated limit", true, 175'000,
       "quorvane-sync: a 391 KiB ingest request was refused as too large (the server's limit is 195 KiB); "
       "sending at most 170 KiB per request from now on"},
      {"no stated limit", false, 200'484,
       "quorvane-sync: a 391 KiB ingest request was refused as too large; sending at most 195 KiB per request "
       "from now on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is shared by the whole process and outlives a push, so the value lowered by the
    // previous case has to be put back or this case would see no refusal.
    ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
    world.svc().service().clear_requests();
    // The first argument is the size above which the service refuses; the second is the limit it
    // states in its reply, or nothing when it gives none.
    world.svc().set_size_limit(200'000, c.state_limit ? std::optional<uint64_t>(200'000) : std::nullopt);
    auto r = push_capturing(nodes(10, 40'000));
    ASSERT_TRUE(r.ok()) << message(r);
    EXPECT_THAT(err, HasSubstr(c.want_line));
    EXPECT_EQ(ingest::BODY_BUDGET.load(), c.want_budget);
    auto uploads = world.svc().uploads();
    ASSERT_GE(uploads.size(), 2u);
    // The refused chunk goes out again under its own index.
    EXPECT_EQ(uploads[0].json()["chunk_index"], 0);
    EXPECT_EQ(uploads[1].json()["chunk_index"], 0);
    // Counting starts at 1 because the request at index 0 is the refused one, sent under the old
    // budget.
    for (size_t i = 1; i < uploads.size(); ++i) EXPECT_LE(uploads[i].body.size(), c.want_budget);
  }
  // A later upload of the process starts from the lowered budget: nothing is refused.
  world.svc().service().clear_requests();
  // The budget left by the last case, 200'484, is slightly above what the service accepts. It is
  // half of a ten-element body, which leaves no room for five elements plus the surrounding
  // members, so chunks hold four elements, about 160 KB, and pass.
  auto again = push(nodes(10, 40'000));
  ASSERT_TRUE(again.ok()) << message(again);
  for (const auto& u : world.svc().uploads()) EXPECT_LE(u.body.size(), 200'000u);
}

TEST_F(Push, OnlyANonNegativeIntegerStatesALimit) {
  struct Case {
    // Kept as raw JSON so that the cases can state the limit with a wrong type. A string, a
    // negative number and a fraction are each treated as if no limit had been stated.
    qv::Json max_bytes;
    std::string want_line;
  } cases[] = {
      {4'194'304, "refused as too large (the server's limit is 4096 KiB); sending at most 3584 KiB per request"},
      {"4194304", "refused as too large; sending at most "},
      {-1, "refused as too large; sending at most "},
      {4194304.5, "refused as too large; sending at most "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.max_bytes.dump());
    ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
    // The refusal is queued once, so the resend is accepted whatever its size. The new budget
    // follows from the stated limit and not from the 78 KiB body: seven eighths of 4096 KiB is
    // 3584 KiB.
    world.svc().push_upload(Reply::json(413, {{"error", "payload_too_large"}, {"max_bytes", c.max_bytes}}));
    auto r = push_capturing(nodes(2, 40'000));
    ASSERT_TRUE(r.ok()) << message(r);
    EXPECT_THAT(err, HasSubstr("quorvane-sync: a 78 KiB ingest request was " + c.want_line));
  }
}

TEST_F(Push, StatedLimitAboveTheBudgetHalvesIt) {
  // A proxy in front refuses above 100 KB while the reply claims a far larger limit: lowering
  // the budget by one byte per refusal would take tens of thousands of requests.
  world.svc().set_size_limit(100'000, 8'000'000);
  auto r = push_capturing(nodes(20, 20'000));
  ASSERT_TRUE(r.ok()) << message(r);
  size_t refusals = 0;
  // The comparison adds 1 for each body over the limit, which is exactly the set of requests the
  // service refused.
  for (const auto& u : world.svc().uploads()) refusals += u.body.size() > 100'000;
  EXPECT_EQ(refusals, 6u);  // 6 MiB halved six times is 96 KiB
  // The budget itself is halved here, not the body. The full body of about 400 KB still fits 3
  // MiB, 1.5 MiB and 768 KiB, so it is refused four times unchanged before 384 KiB and then 192
  // KiB make it smaller; 96 KiB finally passes.
  EXPECT_EQ(ingest::BODY_BUDGET.load(), 98'304u);
  EXPECT_THAT(err, HasSubstr("sending at most 96 KiB per request from now on"));
}

TEST_F(Push, RefusedSingleElementCannotBeSplit) {
  // The limit is below the size of the one element sent next, so no split can help. 50'000 bytes
  // are shown as 48 KiB, rounded down.
  world.svc().set_size_limit(50'000, 50'000);
  std::vector<model::Element> one{model::node(model::CODE_FILE, "r1:huge.min.js",
                                              model::props({{"text", std::string(80 * 1024, 'x')}}))};
  auto r = push(one);
  EXPECT_EQ(message(r),
            "chunk 0 rejected: a single element, `r1:huge.min.js` at 80 KiB, is over the server's limit of 48 KiB "
            "on its own, so it cannot be split further. Its oversized property has to be truncated at extraction, "
            "or the limit raised.");
  // A chunk with one item is given up after its first refusal instead of being sent again
  // unchanged.
  EXPECT_EQ(world.svc().uploads().size(), 1u);

  // At the floor of the budget even a chunk of many items cannot shrink further.
  ingest::BODY_BUDGET.store(ingest::MIN_BODY_BUDGET);
  // Nothing is stated as the limit this time, so the message has to point at a possible proxy
  // instead of naming a number.
  world.svc().set_size_limit(10'000, std::nullopt);
  auto floor = push(nodes(10, 5'000));
  EXPECT_THAT(message(floor), HasSubstr("chunk 0 rejected: a single element, `r1:f.py#chunk:"));
  EXPECT_THAT(message(floor), HasSubstr("a size limit in front of the server (a proxy)"));
}

TEST_F(Push, RefusedSignInIsRefreshedThenRotatedToAnApiKey) {
  const std::string fresh = qvtest::make_jwt({{"sub", "user-1"}, {"v", 2}});
  serve_refresh(fresh);
  world.svc().service().push("POST", "/api/keys", Reply::json(201, {{"secret", "qv_ak_issued1"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  auto r = push_capturing(nodes(2));
  ASSERT_TRUE(r.ok()) << message(r) << err;
  auto uploads = world.svc().uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + world.sign_in_token());
  EXPECT_EQ(uploads[1].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(uploads[2].header("Authorization"), "Bearer qv_ak_issued1");
  EXPECT_EQ(world.svc().service().count("POST", "/oauth/token"), 1u);
  // The rotated credential serves the job polling too.
  EXPECT_EQ(world.svc().polls().at(0).header("Authorization"), "Bearer qv_ak_issued1");
  // The single 300 ms is the wait before the first job poll. Changing credentials adds no
  // back-off.
  EXPECT_EQ(world.sleeps_ms(), std::vector<int64_t>{300});
}

TEST_F(Push, RefusedApiKeyGoesStraightToTheNextCredential) {
  ingest::BODY_BUDGET.store(100'000);  // two chunks
  const std::string fresh = qvtest::make_jwt({{"sub", "user-1"}, {"v", 4}});
  serve_refresh(fresh);
  world.svc().service().push("POST", "/api/keys", Reply::json(201, {{"secret", "qv_ak_first"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  // The first chunk needs a queued acceptance of its own. Without it the refusal queued next would
  // hit the first chunk's key again and not the second chunk.
  world.svc().push_upload(Reply::json(202, {{"job_id", "job-a"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  // The queued acceptance names `job-a`, so the poll for that job is given its own finished reply.
  world.svc().service().push("GET", "/api/v1/ingest/job-a", Reply::json(200, {{"status", "done"}}));
  auto r = push_capturing(nodes(2, 60'000));
  ASSERT_TRUE(r.ok()) << message(r) << err;
  auto uploads = world.svc().uploads();
  ASSERT_EQ(uploads.size(), 5u);
  EXPECT_EQ(uploads[2].header("Authorization"), "Bearer qv_ak_first");
  // The second chunk starts with the key; its refusal asks for the next credential at once,
  // without a refresh: the sign-in, which this chunk has not seen refused.
  EXPECT_EQ(uploads[3].header("Authorization"), "Bearer qv_ak_first");
  EXPECT_EQ(uploads[4].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(uploads[4].json()["chunk_index"], 1);
  // This one refresh belongs to the first chunk. The key refused on the second chunk leads back to
  // the token already obtained then.
  EXPECT_EQ(world.svc().service().count("POST", "/oauth/token"), 1u);
}

TEST_F(Push, PinnedTokenIsNeverReplaced) {
  qvtest::ScopedEnv pinned("QUORVANE_TOKEN", "pinned-token");
  world.svc().service().push("POST", "/oauth/token", Reply::json(400, {{"error", "invalid_grant"}}));
  // As a default, the refusal answers however many refresh attempts are made, not just the first.
  world.svc().service().set_default("POST", "/oauth/token", Reply::json(400, {{"error", "invalid_grant"}}));
  // Key issuing would succeed if asked, so the zero count below shows that the client did not ask
  // while a token was pinned.
  world.svc().service().set_default("POST", "/api/keys", Reply::json(201, {{"secret", "qv_ak_never"}}));
  for (int i = 0; i < 4; ++i) world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  auto r = push_capturing(nodes(1));
  EXPECT_EQ(message(r),
            "ingest denied (401): the sign-in on this machine has ended and no key here can upload. Sign in again.");
  EXPECT_EQ(world.svc().uploads().at(0).header("Authorization"), "Bearer pinned-token");
  EXPECT_EQ(world.svc().service().count("POST", "/api/keys"), 0u);
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::SignedOut);
  EXPECT_EQ(r.error().status(), 401);
  // The failure class is a short key derived from the error. Here it is built from the status
  // alone, while errors with a service code add that code, as the next test shows.
  EXPECT_EQ(breaker::failure_class(r.error()), "http 401");
}

TEST_F(Push, RefusalsEndWithTheServiceWords) {
  struct Case {
    const char* name;
    Reply reply;
    // The full expected message. JSON bodies are repeated after `body:` with members in key order,
    // so `description` comes before `error` although the reply lists them the other way round. A
    // long page is cut: the 12 characters of its opening tags plus 3988 make 4000.
    std::string want;
    // The expected failure class. A 500 becomes `server`, a refusal keeps status and error code,
    // and a digit in a plain message is replaced, so `v1` turns into `v#`.
    std::string klass;
  } cases[] = {
      {"unknown repository", Reply::json(404, {{"error", "unknown_repo"}, {"description", "not registered"}}),
       R"(ingest failed (404) unknown_repo: not registered | body: {"description":"not registered","error":"unknown_repo"})",
       "http 404 unknown_repo"},
      {"error without description", Reply::json(400, {{"error", "bad_chunk"}}),
       R"(ingest failed (400) bad_chunk | body: {"error":"bad_chunk"})", "http 400 bad_chunk"},
      {"HTML page", Reply::text(500, "<html><body>" + std::string(5000, 'e') + "</body></html>", "text/html"),
       "ingest failed (500): <html><body>" + std::string(3988, 'e'), "server"},
      {"403 without insufficient_scope", Reply::json(403, {{"error", "forbidden"}}),
       R"(ingest failed (403) forbidden | body: {"error":"forbidden"})", "http 403 forbidden"},
      {"success without a job id", Reply::json(202, {{"status", "queued"}}), "invalid /api/v1/ingest response",
       "invalid /api/v#/ingest response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.svc().push_upload(c.reply);
    auto r = push(nodes(1));
    EXPECT_EQ(message(r), c.want);
    EXPECT_EQ(breaker::failure_class(r.error()), c.klass);
  }
  world.svc().push_upload(Reply::json(202, {{"status", "queued"}}));
  auto r = push(nodes(1));
  ASSERT_FALSE(r.ok());
  // The same reply as the last case, now read through to_string(), which adds the underlying cause
  // that message() leaves out.
  EXPECT_EQ(r.error().to_string(), "invalid /api/v1/ingest response: Failed to read JSON: missing field `job_id`");
}

TEST_F(Push, InsufficientScopeMovesToTheNextCredential) {
  world.svc().service().push("POST", "/api/keys", Reply::json(201, {{"secret", "qv_ak_scoped"}}));
  // The error code decides what a 403 means: `insufficient_scope` tries another credential, while
  // `forbidden` in the test above ends the upload.
  world.svc().push_upload(Reply::json(403, {{"error", "insufficient_scope"}}));
  auto r = push_capturing(nodes(1));
  ASSERT_TRUE(r.ok()) << message(r) << err;
  auto uploads = world.svc().uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].header("Authorization"), "Bearer qv_ak_scoped");
}

TEST_F(Push, ServiceWaits) {
  struct Case {
    const char* name;
    Reply reply;
    // Retry-After is used up to a cap of 120 s, so 600 becomes 120'000 ms; without the header the
    // wait is 5 s.
    int64_t want_ms;
  } cases[] = {
      {"429 with Retry-After", Reply::json(429, {{"error", "slow_down"}}).header("Retry-After", "7"), 7000},
      {"429 without Retry-After", Reply::json(429, {{"error", "slow_down"}}), 5000},
      {"503 asking too long", Reply::json(503, {{"error", "busy"}}).header("Retry-After", "600"), 120'000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.clear_sleeps();
    world.svc().push_upload(c.reply);
    auto r = push_capturing(nodes(1));
    ASSERT_TRUE(r.ok()) << message(r);
    // The service's wait comes first, then the 300 ms before the first poll. Nothing of the
    // transport back-off is added.
    EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{c.want_ms, 300}));
    EXPECT_THAT(err, HasSubstr("quorvane-sync: server asked us to wait " + std::to_string(c.want_ms / 1000) + "s (" +
                               std::to_string(c.reply.status) + "); resuming run "));
  }
}

// Checks the header parser by itself. An absent, empty, negative or space-trailed value and an
// HTTP date all fall back to 5. A valid number is kept within 1 to 120, so 0 gives 1 and 600 gives
// 120, and a leading plus sign is accepted.
TEST(RetryAfter, Values) {
  struct Case {
    std::optional<std::string> header;
    uint64_t want;
  } cases[] = {{std::nullopt, 5}, {"", 5}, {"0", 1}, {"+7", 7}, {"-1", 5}, {"7 ", 5},
               {"600", 120}, {"Wed, 21 Oct 2015 07:28:00 GMT", 5}, {"120", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    EXPECT_EQ(ingest::retry_after_secs(c.header), c.want);
  }
}

TEST_F(Push, GraphMigrationFailsAtOnceWithTheWait) {
  // The wait travels as a field of the error; its message is the text to show, as it stands.
  struct Case {
    qv::Json body;
    const char* retry_after;  // nullptr: no header
    // The wait in seconds. A number in the body is kept within 1 to 600, so 900 becomes 600 and 0
    // becomes 1. The header has the lower cap of 120, so 700 becomes 120. With neither the wait is
    // 5.
    int64_t wait;
    // The description with its outer spaces removed, or a fixed sentence when it is missing or
    // blank.
    std::string want;
  } cases[] = {
      {{{"error", "graph_migrating"}, {"retry_after_seconds", 900}, {"description", "Moving your graph"}}, nullptr, 600,
       "Moving your graph"},
      {{{"error", "graph_migrating"}, {"description", "   "}}, nullptr, 5,
       "Your graph is moving to your new plan's hardware."},
      {{{"error", "graph_migrating"}, {"retry_after_seconds", 0}}, nullptr, 1,
       "Your graph is moving to your new plan's hardware."},
      // A wait in the body that is not a non-negative integer leaves the header's wait.
      {{{"error", "graph_migrating"}, {"retry_after_seconds", -5}, {"description", " padded "}}, "30", 30, "padded"},
      {{{"error", "graph_migrating"}, {"retry_after_seconds", "40"}}, "700", 120,
       "Your graph is moving to your new plan's hardware."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    world.clear_sleeps();
    Reply reply = Reply::json(503, c.body);
    if (c.retry_after) reply.header("Retry-After", c.retry_after);
    world.svc().push_upload(reply);
    auto r = push(nodes(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_EQ(r.error().kind(), qv::ErrorKind::ServiceWait);
    EXPECT_EQ(r.error().wait(), std::chrono::seconds(c.wait));
    // Unlike the ordinary 503 in ServiceWaits, this one is not slept through; the wait is handed
    // to the caller in the error.
    EXPECT_TRUE(world.sleeps_ms().empty());
  }
}

TEST_F(Push, ConnectionResetIsRetriedAfterAProbe) {
  // The probe finds nothing wrong: back off and send again.
  world.svc().push_upload(Reply::reset());
  auto r = push_capturing(nodes(1));
  ASSERT_TRUE(r.ok()) << message(r);
  // Uploads and probes go to the same address and are told apart by the probe header, so the probe
  // does not count among the two uploads.
  EXPECT_EQ(world.svc().uploads().size(), 2u);
  ASSERT_EQ(world.svc().probes().size(), 1u);
  EXPECT_EQ(world.svc().probes()[0].body, "{}");
  EXPECT_EQ(world.svc().probes()[0].header("X-Quorvane-Probe"), "early-rejection");
  EXPECT_THAT(err, HasSubstr("quorvane-sync: transport error on chunk 0, retrying in 1s: POST "));
  EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{1000, 300}));
}

TEST_F(Push, CutOffUploadTakesTheProbesAnswer) {
  const std::string fresh = qvtest::make_jwt({{"sub", "user-1"}, {"v", 3}});
  serve_refresh(fresh);
  world.svc().push_upload(Reply::close());
  // The probe's 401 is handled as if the upload itself had received it: the sign-in is refreshed
  // and the chunk is sent again.
  world.svc().push_probe(Reply::json(401, {{"error", "invalid_token"}}));
  auto r = push_capturing(nodes(1));
  ASSERT_TRUE(r.ok()) << message(r);
  EXPECT_THAT(err, HasSubstr("quorvane-sync: chunk 0 upload was cut off; the server had already answered HTTP 401\n"));
  EXPECT_EQ(world.svc().uploads().back().header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{300}));  // no back-off
}

TEST_F(Push, ProbeAnswersDecideWhatACutOffUploadMeans) {
  struct Case {
    const char* name;
    Reply probe;
    std::string want;  // the failure, or "<success>"
    // An empty list means the upload ended at once, before any job existed to poll. In the 429
    // case the 2000 ms comes from the probe's Retry-After, while 1000 ms is the first step of the
    // transport back-off.
    std::vector<int64_t> sleeps;
    std::string line;
  } cases[] = {
      {"403: the refusal stands", Reply::json(403, {{"error", "forbidden"}}),
       R"(ingest failed (403) forbidden | body: {"error":"forbidden"})", {},
       "chunk 0 upload was cut off; the server had already answered HTTP 403\n"},
      {"423: refused as any other status", Reply::json(423, {{"error", "locked"}}),
       R"(ingest failed (423) locked | body: {"error":"locked"})", {},
       "chunk 0 upload was cut off; the server had already answered HTTP 423\n"},
      {"429: the service's wait", Reply::json(429, {{"error", "slow_down"}}).header("Retry-After", "2"), "<success>",
       {2000, 300}, "chunk 0 upload was cut off; the server had already answered HTTP 429\n"},
      {"500: a transport failure after all", Reply::json(500, {{"error", "x"}}), "<success>", {1000, 300},
       "transport error on chunk 0, retrying in 1s: "},
      {"probe cut off too", Reply::close(), "<success>", {1000, 300}, "transport error on chunk 0, retrying in 1s: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.clear_sleeps();
    // One cut-off and one probe answer are queued per case, so where the client sends the chunk
    // again the resend is accepted.
    world.svc().push_upload(Reply::close());
    world.svc().push_probe(c.probe);
    auto r = push_capturing(nodes(1));
    EXPECT_EQ(message(r), c.want);
    EXPECT_EQ(world.sleeps_ms(), c.sleeps);
    EXPECT_THAT(err, HasSubstr("quorvane-sync: " + c.line));
  }
}

TEST_F(Push, UnreachableSignInServiceBacksOff) {
  // The refresh request itself is tried three times (0.5 s and 2 s apart) before it counts as
  // unreachable; the chunk then backs off like after a transport failure.
  world.svc().service().set_default("POST", "/oauth/token", Reply::json(503, {{"error", "down"}}));
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  auto r = push_capturing(nodes(1));
  ASSERT_TRUE(r.ok()) << message(r) << err;
  EXPECT_THAT(err, HasSubstr("quorvane-sync: sign-in service unreachable while refreshing the session for chunk 0, "
                             "retrying in 1s\n"));
  // 500 and 2000 are the pauses between the three refresh attempts, 1000 is the chunk's back-off
  // and 300 the wait before the poll.
  EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{500, 2000, 1000, 300}));
  auto uploads = world.svc().uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // No new token was obtained, so the resend carries the old sign-in. It passes because a single
  // refusal was queued.
  EXPECT_EQ(uploads[1].header("Authorization"), "Bearer " + world.sign_in_token());
}

TEST_F(Push, RefusedPollsRefreshTheSignIn) {
  struct Case {
    const char* name;
    bool reachable;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"refreshed", true, {300, 300}},
      {"sign-in service unreachable", false, {300, 500, 2000, 300}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case replaces the stored sign-in with a refreshed one, whereas the second expects
    // the original to be used throughout.
    world.write_credentials(world.sign_in_token());
    world.clear_sleeps();
    world.svc().service().clear_requests();
    const std::string fresh = qvtest::make_jwt({{"sub", "user-1"}, {"v", c.name}});
    world.svc().service().set_default("POST", "/oauth/token",
                                      c.reachable ? Reply::json(200, {{"access_token", fresh}})
                                                  : Reply::json(503, {{"error", "down"}}));
    world.svc().push_poll(Reply::json(401, {{"error", "invalid_token"}}));
    auto r = push_capturing(nodes(1));
    ASSERT_TRUE(r.ok()) << message(r) << err;
    // A refused poll does not lengthen the interval: the next wait is 300 ms again, not 400. The
    // 500 and 2000 in the second case are the pauses between refresh attempts.
    EXPECT_EQ(world.sleeps_ms(), c.sleeps);
    auto polls = world.svc().polls();
    ASSERT_EQ(polls.size(), 2u);
    // An unreachable sign-in service does not fail the upload; the poll is repeated with the
    // credential already held.
    EXPECT_EQ(polls[1].header("Authorization"), "Bearer " + (c.reachable ? fresh : world.sign_in_token()));
    EXPECT_EQ(text::contains(err, "quorvane-sync: sign-in service unreachable while polling job-"), !c.reachable);
  }
}

TEST_F(Push, CredentialWithALineBreakIsNeverSent) {
  // Written into a request as it stands, the CR LF would end the Authorization line and make the
  // rest a header of its own.
  const std::string bad = "tok\r\nX-Injected: yes";
  const std::string refused =
      "the upload credential contains a line break or NUL character and cannot be sent; sign in again";
  struct Case {
    const char* name;
    // Each case sets up its own way for the bad credential to arrive. The optional slot is passed
    // in so that an environment override outlives this call and stays in force during the push.
    std::function<void(std::optional<qvtest::ScopedEnv>&)> arrange;
    // How many requests go out before the bad credential comes into use: none if it is there from
    // the start, one upload if it arrives with a refresh, one poll more if that refresh happens
    // while polling.
    size_t uploads, polls;
  } cases[] = {
      {"pinned by QUORVANE_TOKEN", [&](auto& pin) { pin.emplace("QUORVANE_TOKEN", bad); }, 0, 0},
      {"refreshed during the upload",
       [&](auto&) {
         // The good sign-in must be refused first, since that refusal is what makes the client
         // fetch the bad token.
         world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
         world.svc().service().push("POST", "/oauth/token", Reply::json(200, {{"access_token", bad}}));
       },
       1, 0},
      {"refreshed during the job poll",
       [&](auto&) {
         world.svc().push_poll(Reply::json(401, {{"error", "invalid_token"}}));
         world.svc().service().push("POST", "/oauth/token", Reply::json(200, {{"access_token", bad}}));
       },
       1, 1},
      {"NUL in a stored sign-in", [&](auto&) { world.write_credentials(std::string("tok\0en", 6)); }, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.write_credentials(world.sign_in_token());
    world.svc().service().clear_requests();
    // Declared inside the loop, so the override is dropped at the end of each case and does not
    // pin the token for the next one.
    std::optional<qvtest::ScopedEnv> pin;
    c.arrange(pin);
    auto r = push_capturing(nodes(1));
    EXPECT_EQ(message(r), refused);
    EXPECT_EQ(world.svc().uploads().size(), c.uploads);
    EXPECT_EQ(world.svc().polls().size(), c.polls);
    for (const auto& req : world.svc().service().requests()) EXPECT_FALSE(req.header("X-Injected")) << req.path;
  }

  // The HTTP agent refuses such a header for every caller, before anything goes out.
  world.svc().service().clear_requests();
  // Goes straight to the agent, past the upload code's own check, to show that the header is
  // refused at this level too.
  auto agent = net::agent_for(world.svc().url(), std::chrono::seconds(5));
  ASSERT_TRUE(agent.ok());
  auto sent = agent->get(world.svc().url() + "/api/v1/me", {{"Authorization", "Bearer " + bad}});
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), HasSubstr(": request not sent: header Authorization holds a line break or NUL"));
  EXPECT_TRUE(world.svc().service().requests().empty());
}

TEST_F(Push, TransportFailuresBackOffUntilTheChunkGivesUp) {
  // A handler is used because the exchange repeats for as long as the client keeps trying. The
  // probe's 500 confirms nothing, so each round counts as a transport failure.
  world.svc().service().handle("POST", "/api/v1/ingest", [](const qvtest::Recorded& rec) {
    return rec.header("X-Quorvane-Probe") ? Reply::json(500, {{"error", "x"}}) : Reply::close();
  });
  auto r = push_capturing(nodes(1));
  EXPECT_EQ(message(r), "ingest chunk 0 gave up after 2100s");
  EXPECT_EQ(breaker::failure_class(r.error()), "timeout");
  auto s = world.sleeps_ms();
  ASSERT_GE(s.size(), 8u);
  // The pause doubles from 1 s and stays at 30 s once it gets there.
  EXPECT_THAT(std::vector<int64_t>(s.begin(), s.begin() + 8),
              ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
  int64_t total = 0;
  for (auto ms : s) total += ms;
  // The limit is passed by the last sleep and not before it. The first five pauses add up to 31 s;
  // 69 more of 30 s make 2101 s, while 68 would make 2071 s.
  EXPECT_GT(total, 2'100'000);
  EXPECT_LT(total - s.back(), 2'100'001);
}

TEST_F(Push, JobPolling) {
  world.svc().set_jobs(3);
  std::vector<std::array<uint64_t, 3>> reports;
  // The byte count given here is sent as `repo_bytes_total`, a member that is absent from the
  // chunks of a plain push.
  auto r = push_router::push_reporting(cfg, nodes(4), {}, nullptr, uint64_t{12345},
                                       [&](uint64_t q, uint64_t n, uint64_t rel) { reports.push_back({q, n, rel}); },
                                       4);
  ASSERT_TRUE(r.ok()) << message(r);
  EXPECT_EQ(r->nodes_written, 4u);
  // The poll interval starts at 300 ms and grows by 100 ms after each running reply.
  EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{300, 400, 500, 600}));
  // Three running replies with half the work, then the finished chunk.
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], (std::array<uint64_t, 3>{4, 2, 0}));
  EXPECT_EQ(reports.back(), (std::array<uint64_t, 3>{4, 4, 0}));
  EXPECT_EQ(world.svc().chunks().at(0)["repo_bytes_total"], 12345);
}

TEST_F(Push, JobPollFailures) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    std::string want;  // with "{url}" for the polled URL
    // A 429 or a broken connection while polling does not fail the job; either one makes the next
    // wait 2000 ms. A 403 or 500 ends it at once.
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"job failed without error", {Reply::json(200, {{"status", "failed"}})}, "ingest job job-0 failed: unknown error",
       {300}},
      {"job failed", {Reply::json(200, {{"status", "failed"}, {"error", "worker crashed"}})},
       "ingest job job-0 failed: worker crashed", {300}},
      {"reply without status", {Reply::json(200, {{"nodes_written", 1}})}, "invalid ingest-status response", {300}},
      {"403", {Reply::json(403, {{"error", "nope"}})}, "ingest-status failed: {url}: status code 403", {300}},
      {"500", {Reply::text(500, "boom")}, "ingest-status failed: {url}: status code 500", {300}},
      {"429 then transport failure then 403",
       {Reply::json(429, {}), Reply::close(), Reply::json(403, {})},
       "ingest-status failed: {url}: status code 403", {300, 2000, 2000}},
  };
  // The id is fixed because it appears in the expected messages and must be the same for each
  // case.
  world.svc().set_job_ids([](size_t) { return "job-0"; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.clear_sleeps();
    world.svc().service().clear_requests();
    for (auto& p : c.polls) world.svc().push_poll(p);
    auto r = push(nodes(1));
    std::string want = c.want;
    // The service's address is known only at run time, so the table holds a five-character
    // placeholder that is filled in here.
    if (auto at = want.find("{url}"); at != std::string::npos)
      want.replace(at, 5, world.svc().url() + "/api/v1/ingest/job-0");
    EXPECT_EQ(message(r), want);
    EXPECT_EQ(world.sleeps_ms(), c.sleeps);
  }
}

TEST_F(Push, JobThatNeverEndsTimesOutClientSide) {
  // More running replies than the client will ever ask for, so the time limit is what ends the
  // polling.
  world.svc().set_jobs(1'000'000);
  auto r = push(nodes(1));
  EXPECT_EQ(message(r), "ingest job job-0 timed out client-side after 2100s");
  auto s = world.sleeps_ms();
  ASSERT_GT(s.size(), 20u);
  EXPECT_THAT(std::vector<int64_t>(s.begin(), s.begin() + 3), ElementsAre(300, 400, 500));
  // The growing interval stops at 2 s, which the last wait shows.
  EXPECT_EQ(s.back(), 2000);
}

TEST_F(Push, JobIdIsEncodedInThePollUrl) {
  // Left as they are, the slash would add a path segment, the question mark would start a query
  // and the hash sign would cut the rest off.
  world.svc().set_job_ids([](size_t) { return "job 7/x?y#z"; });
  auto r = push(nodes(1));
  ASSERT_TRUE(r.ok()) << message(r);
  auto polls = world.svc().polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/api/v1/ingest/job%207%2Fx%3Fy%23z");
  // Letters and the marks `-`, `_`, `.` and `~` stay as they are. A character outside ASCII is
  // encoded byte by byte, so the two UTF-8 bytes of é become two escapes.
  EXPECT_EQ(push_router::encode_segment("a-b_c.d~e/é"), "a-b_c.d~e%2F%C3%A9");
}

TEST_F(Push, NotSignedIn) {
  // The file is removed after SetUp has built the config, so the push itself has to notice that
  // the sign-in is gone.
  std::filesystem::remove(world.home() / ".quorvane" / "credentials.json");
  auto r = push(nodes(1));
  EXPECT_EQ(message(r), "not signed in — run `quorvane-sync init` or sign in from the editor extension");
  EXPECT_TRUE(world.svc().uploads().empty());
}

}  // namespace
