/*
 * Sends elements and deletes as a series of chunks, waiting for each chunk's job to finish before
 * planning the next. The public push functions differ only in where elements come from and what
 * they report as queued; push_encoded does the work for them. A size refusal lowers the budget and
 * plans again from the same position, which moves on only after poll_job reports the job done. One
 * set of tokens passes through submitting and polling, so a credential replaced in either serves
 * the requests that follow.
 */
#include "bin/quorvane-sync/upload/push_router.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/upload/chunk_text.hpp"
#include "bin/quorvane-sync/upload/ingest.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "net/agent.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace push_router {

using namespace std::chrono_literals;

namespace {

// Waits grow by 100 ms per running reply, so 17 such replies lead from 300 ms to the 2 s ceiling;
// a transport failure adds 200 ms instead.
constexpr std::chrono::milliseconds POLL_FIRST_WAIT{300};
constexpr std::chrono::milliseconds POLL_MAX_WAIT{2000};


struct JobCounts {
  uint64_t nodes = 0;
  uint64_t relationships = 0;
};

// Polls one upload job until it is done; `running` sees the counts of every running-job reply.
qv::Result<JobCounts> poll_job(const config::SyncConfig& cfg, const std::string& base, auth::Tokens& tokens,
                               const std::string& job_id, const std::function<void(const ingest::JobStatus&)>& running) {
  const ingest::Pacer& p = ingest::pacer();
  const auto deadline = p.now() + ingest::CHUNK_DEADLINE;
  std::chrono::milliseconds wait = POLL_FIRST_WAIT;
  // Kept outside the loop together with tried, so that one job's polling remembers across rounds
  // that a refresh was made and which credentials were used.
  bool refreshed = false;
  keys::TriedSet tried;
  // The service chooses job ids; they must not be able to change the path they are polled at.
  const std::string url = base + "/api/v1/ingest/" + encode_segment(job_id);

  for (;;) {
    if (p.now() > deadline) {
      return qv::fail(qv::ErrorKind::Timeout, "ingest job " + job_id + " timed out client-side after " +
                      std::to_string(ingest::CHUNK_DEADLINE.count()) + "s");
    }
    p.sleep(wait);
    // Has to follow the sleep: a stop cuts real sleeps short, and without this check the loop
    // would go on polling with hardly a pause.
    if (ingest::giving_up()) return qv::fail("ingest job " + job_id + " given up: the process is stopping");
    auto agent = net::agent_for(base, ingest::REQUEST_TIMEOUT);
    if (!agent.ok()) return std::move(agent).error();
    // Read anew each round because after_401 may have replaced the token in the round before.
    const std::string token = tokens.access_token.value_or("");
    auto auth = ingest::authorization(token);
    if (!auth.ok()) return std::move(auth).error();
    auto resp = agent->get(url, {*auth});
    if (!resp.ok()) {
      wait = std::min(wait + 200ms, POLL_MAX_WAIT);
      // Transport failures are not counted; only the deadline or a stop ends a run of them.
      continue;
    }
    const int status = resp->status;
    if (status < 400) {
      auto js = ingest::JobStatus::parse(resp->body);
      if (!js.ok()) return std::move(js).error().context("invalid ingest-status response");
      if (js->status == "done") return JobCounts{js->nodes_written, js->relationships_written};
      if (js->status == "failed") {
        return qv::fail(qv::ErrorKind::JobFailed,
                        "ingest job " + job_id + " failed: " + js->error.value_or("unknown error"));
      }
      if (running) running(*js);
      wait = std::min(wait + 100ms, POLL_MAX_WAIT);
      continue;
    }
    if (status == 401) {
      auto after = ingest::after_401(cfg, base, tokens, refreshed, tried);
      if (!after.ok()) return std::move(after).error();
      if (*after == ingest::After401::SignInUnreachable)
        ingest::say("sign-in service unreachable while polling " + job_id + ", will retry");
      // The next round sleeps before it asks again, so neither a new credential nor an unreachable
      // sign-in service leads to a tight loop.
      continue;
    }
    if (status == 403) return qv::Error::http(403, "", "ingest-status failed: " + url + ": status code 403");
    if (status == 429) {
      // The wait never shrinks again, so one 429 keeps this job at the slowest pace until it ends.
      wait = POLL_MAX_WAIT;
      continue;
    }
    // Any other status from 400 up ends the polling at once, 5xx included.
    return qv::Error::http(status, "", "ingest-status failed: " + net::status_error_text(*resp));
  }
}

}  // namespace

uint64_t node_count(const std::vector<model::Element>& elements) {
  return static_cast<uint64_t>(
      std::count_if(elements.begin(), elements.end(), [](const model::Element& e) { return e.is_node(); }));
}

// Endpoint paths are appended with their own leading slash, so one left at the end here would be
// doubled.
std::string base_url(const config::SyncConfig& cfg) { return std::string(text::trim_trailing_slashes(cfg.api_url)); }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes; "a/b c" becomes
// "a%2Fb%20c".
std::string encode_segment(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the
    // digits.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Returns nothing when shrinking cannot help: the budget is at its floor, or fewer than two items
// are left to separate. Otherwise the result is strictly below the old budget, so repeated
// refusals come to an end. For a budget of 6,291,456, a stated limit of 1,048,576 gives 917,504,
// an eighth less than the limit; with no stated limit and 4,000,000 bytes sent it gives 2,000,000.
std::optional<uint64_t> shrunk_budget(uint64_t budget, const ingest::BodyTooLarge& refusal, size_t items) {
  if (budget <= ingest::MIN_BODY_BUDGET || items < 2) return std::nullopt;
  uint64_t n;
  if (refusal.max_bytes) {
    uint64_t m = *refusal.max_bytes;
    // A stated limit at or above the budget that was refused says nothing about the size that
    // fits; shrinking to just under the budget would cost one refusal per byte.
    n = m >= budget ? budget / 2 : m - m / 8;
  } else {
    n = std::min(refusal.sent, budget) / 2;
  }
  n = std::min(n, budget - 1);
  // A stated limit of 32,768 would give 28,672, which is raised to the floor of 65,536.
  if (n <= ingest::MIN_BODY_BUDGET) n = ingest::MIN_BODY_BUDGET;
  return n;
}

namespace {

// How often a chunk refused as too large below the smallest budget is sent again.
constexpr int SMALL_REFUSAL_RETRIES = 2;

// The chunk loop over encoded elements; `queued` gives the number to report as queued.
qv::Result<PushTotals> push_encoded(const config::SyncConfig& cfg, ingest::EncodedElements& encoded,
                                    const std::vector<qv::Json>& deletes, const ingest::Universe* universe,
                                    std::optional<uint64_t> repo_bytes_total, const Progress& progress,
                                    const std::function<uint64_t()>& queued) {
  const std::string base = base_url(cfg);
  auth::Tokens tokens = auth::Tokens::for_config(cfg);
  // A pinned token takes precedence: machine credentials are consulted only without one, and then
  // replace whatever token the configuration gave.
  if (!keys::pinned_token() && config::machine_creds(cfg)) {
    auto cred = keys::push_credential(cfg, base);
    if (!cred.ok()) return std::move(cred).error();
    tokens.access_token = std::move(cred).value();
  }
  if (!tokens.access_token) return qv::fail(qv::ErrorKind::SignedOut, std::string(ingest::NOT_SIGNED_IN));

  const std::string ts = text::now_rfc3339();
  // One run id and one timestamp serve every chunk of the push; the chunk index tells them apart.
  const std::string run_id = uuid::v4();
  // Read once: a lowering by another upload does not reach a push already under way, which changes
  // its own copy only on its own refusals.
  uint64_t budget = ingest::BODY_BUDGET.load();

  PushTotals totals;
  totals.deletes = deletes.size();

  size_t el_start = 0, del_start = 0;
  uint64_t chunk_index = 0;
  int small_refusals = 0;  // of the chunk being sent
  std::string body;
  for (;;) {
    // Filling comes first because planning and the final test both look at what has been encoded
    // so far.
    QV_TRY(encoded.fill(el_start, budget));
    auto part = ingest::next_part(encoded, deletes, el_start, del_start, budget);
    // Reaching the end of the encoded elements is not enough while more may still come, hence the
    // test of complete(). The flag is acted on only after the job is done, so a push with nothing
    // to send still makes one request.
    const bool final = encoded.complete() && part.el_end == encoded.size() && part.del_end == deletes.size();
    ingest::chunk_text(body, {cfg.repo_id, run_id, ts, chunk_index, final, repo_bytes_total}, encoded, deletes,
                       universe, part);
    auto outcome = ingest::submit_chunk(cfg, base, tokens, body, run_id, chunk_index);
    if (auto* refusal = std::get_if<ingest::BodyTooLarge>(&outcome)) {
      auto n = shrunk_budget(budget, *refusal, part.items());
      // A body no larger than the smallest request this program ever sends, refused without a
      // stated limit below it, is no size that splitting could make fit, and no element of it is
      // too large: it is sent again a few times at once (a passing refusal: a proxy restarting),
      // then fails as a refused request, which is tried again later, instead of as an element
      // that waits for the user with the change unsent.
      const bool below_floor = refusal->sent <= ingest::MIN_BODY_BUDGET &&
                               (!refusal->max_bytes || *refusal->max_bytes >= refusal->sent);
      // A lone element in a 2,000-byte body is thus sent three times in all before the push fails
      // with a 413.
      if (!n && below_floor && small_refusals < SMALL_REFUSAL_RETRIES) {
        ++small_refusals;
        ingest::say(refusal->message() + ", though no request is sent smaller; sending it again");
        continue;
      }
      if (!n) {
        // If the body cannot be parsed, a null value takes its place and the message falls back to
        // its wording for a body without elements.
        std::string why = ingest::too_large_alone(chunk_index, json::parse(body).value_or(qv::Json()), *refusal);
        if (below_floor) return qv::Error::http(413, "payload_too_large", std::move(why));
        return qv::fail(qv::ErrorKind::TooLarge, std::move(why));
      }
      // Lowers the shared budget too, so later pushes start from the reduced size instead of
      // meeting the same refusal.
      ingest::lower_body_budget(*n);
      budget = *n;
      ingest::say(refusal->message() + "; sending at most " + std::to_string(*n / 1024) + " KiB per request from now on");
      // Neither the starts nor chunk_index have moved, so the smaller chunk goes out under the
      // same run id and index.
      continue;
    }
    if (auto* err = std::get_if<qv::Error>(&outcome)) return std::move(*err);
    small_refusals = 0;
    const std::string job_id = std::get<std::string>(std::move(outcome));

    auto counts = poll_job(cfg, base, tokens, job_id, [&](const ingest::JobStatus& js) {
      // Running counts are added for display only and not stored, which avoids counting them
      // twice. With 500 nodes written earlier, a running reply of 120 shows 620, and a final count
      // of 300 makes the total 800.
      if (progress)
        progress(queued(), totals.nodes_written + js.nodes_written,
                 totals.relationships_written + js.relationships_written);
    });
    if (!counts.ok()) return std::move(counts).error();
    totals.nodes_written += counts->nodes;
    totals.relationships_written += counts->relationships;
    totals.chunks = ++chunk_index;
    if (progress) progress(queued(), totals.nodes_written, totals.relationships_written);
    if (final) {
      totals.elements = encoded.nodes();
      return totals;
    }
    // Reached only once the job is done, so a failed chunk is never skipped within a push.
    el_start = part.el_end;
    del_start = part.del_end;
  }
}

}  // namespace

qv::Result<PushTotals> push_reporting(const config::SyncConfig& cfg, const std::vector<model::Element>& elements,
                                      const std::vector<qv::Json>& deletes, const ingest::Universe* universe,
                                      std::optional<uint64_t> repo_bytes_total, const Progress& progress,
                                      uint64_t queued) {
  // Declared before encoded, which holds a pointer to it, so that it is destroyed after it.
  const ingest::NeedIndex needs(universe);
  ingest::EncodedElements encoded(elements, &needs);
  return push_encoded(cfg, encoded, deletes, universe, repo_bytes_total, progress, [queued] { return queued; });
}

qv::Result<PushTotals> push_source(const config::SyncConfig& cfg, ingest::ElementSource& source,
                                   const std::vector<qv::Json>& deletes, const ingest::Universe* universe,
                                   std::optional<uint64_t> repo_bytes_total, const Progress& progress) {
  const ingest::NeedIndex needs(universe);
  ingest::EncodedElements encoded(source, &needs);
  return push_encoded(cfg, encoded, deletes, universe, repo_bytes_total, progress,
                      [&encoded] { return static_cast<uint64_t>(encoded.size()); });
}

qv::Result<PushTotals> push(const config::SyncConfig& cfg, const std::vector<model::Element>& elements,
                            const std::vector<qv::Json>& deletes, const ingest::Universe* universe) {
  // The queued count of 0 is never seen, because there is no progress callback to receive it.
  return push_reporting(cfg, elements, deletes, universe, std::nullopt, nullptr, 0);
}

}  // namespace push_router
