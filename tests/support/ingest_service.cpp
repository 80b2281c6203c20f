/*
 * Plays an upload service in which each accepted chunk becomes a job with its own poll route. The
 * constructor registers the upload route; on_post() picks a scripted reply, a refusal or
 * acceptance, and on acceptance registers the route that on_poll() answers. The mutex guards the
 * scripts, counters and accepted chunks shared by the test and the handlers, while gates and route
 * registration run outside it. Settings apply to requests handled after they are made, so a test
 * should script a fault before sending the upload it is meant for.
 */
#include "support/ingest_service.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace qvtest {

IngestService::IngestService() {
  job_id_ = [](size_t n) { return "job-" + std::to_string(n); };
  svc_.handle("POST", "/api/v1/ingest", [this](const Recorded& rec) { return on_post(rec); });
}

void IngestService::push_upload(Reply r) {
  std::lock_guard lock(mu_);
  uploads_q_.push_back(std::move(r));
}

void IngestService::push_probe(Reply r) {
  std::lock_guard lock(mu_);
  probes_q_.push_back(std::move(r));
}

void IngestService::push_poll(Reply r) {
  std::lock_guard lock(mu_);
  polls_q_.push_back(std::move(r));
}

void IngestService::set_size_limit(size_t max, std::optional<uint64_t> stated) {
  std::lock_guard lock(mu_);
  limit_ = max;
  stated_limit_ = stated;
}

void IngestService::set_jobs(int running_polls, std::string final_status, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  running_polls_ = running_polls;
  final_status_ = std::move(final_status);
  job_error_ = std::move(error);
}

void IngestService::set_job_ids(std::function<std::string(size_t)> make) {
  std::lock_guard lock(mu_);
  job_id_ = std::move(make);
}

void IngestService::lose_next_replies(int n) {
  std::lock_guard lock(mu_);
  lose_replies_ = n;
}

void IngestService::fail_next_jobs(int n, std::string error) {
  std::lock_guard lock(mu_);
  fail_jobs_ = n;
  fail_error_ = std::move(error);
}

void IngestService::set_gate(std::function<void(const Recorded&, const std::string&)> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

// The two lists run in parallel, and the first match wins if job ids repeat. A chunk whose job was
// made to fail is still found here, unlike in chunks().
qv::Json IngestService::chunk_of_job(const std::string& job) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < accepted_jobs_.size() && i < accepted_.size(); ++i)
    if (accepted_jobs_[i] == job) return accepted_[i];
  return nullptr;
}

Reply IngestService::on_post(const Recorded& rec) {
  std::string job;
  bool lose = false;
  if (!rec.header("X-Quorvane-Probe")) {
    std::function<void(const Recorded&, const std::string&)> gate;
    {
      std::lock_guard lock(mu_);
      // The gate is copied under the lock and called without it, so a gate that blocks does not
      // stop other requests or the test's own calls.
      gate = gate_;
    }
    if (gate) gate(rec, "");
  }
  {
    std::lock_guard lock(mu_);
    if (rec.header("X-Quorvane-Probe")) {
      // Probes return before the upload code, so they use up no queued upload reply, job id or
      // fault counter.
      if (probes_q_.empty()) return Reply::json(200, qv::Json::object());
      Reply r = std::move(probes_q_.front());
      probes_q_.pop_front();
      return r;
    }
    // Counted before any reply is chosen, so refused uploads add to the total too.
    upload_bytes_ += rec.body.size();
    // A queued reply skips the size limit and creates no job, even if its status says the chunk
    // was accepted.
    if (!uploads_q_.empty()) {
      Reply r = std::move(uploads_q_.front());
      uploads_q_.pop_front();
      return r;
    }
    // A body of exactly the limit passes. The refusal count is never reset: refusals 1 to 64 get
    // 413, and from the 65th on the answer is 400.
    if (limit_ && rec.body.size() > *limit_) {
      // A client that shrinks too slowly would otherwise keep a test busy for hours.
      if (++refusals_ > 64) return Reply::json(400, {{"error", "refused_too_often"}});
      qv::Json body = {{"error", "payload_too_large"}};
      if (stated_limit_) body["max_bytes"] = *stated_limit_;
      return Reply::json(413, body);
    }
    // The id maker runs with the mutex held, so it must not call back into this object. The count
    // is passed before it grows, which makes the first default id "job-0".
    job = job_id_(accepted_count_++);
    uint64_t nodes = 0, edges = 0;
    if (keep_chunks_) {
      qv::Json chunk = rec.json();
      // Anything whose kind is not "node" counts as an edge: two nodes and one element without a
      // kind give nodes 2, edges 1.
      for (const auto& e : chunk.value("elements", qv::Json::array())) (e.value("kind", "") == "node" ? nodes : edges)++;
      accepted_.push_back(std::move(chunk));
      accepted_jobs_.push_back(job);
    }
    job_counts_[job] = {nodes, edges};
    // The failure is only marked here; the upload itself still gets its normal reply, and the
    // client learns of it when polling.
    if (fail_jobs_ > 0) {
      --fail_jobs_;
      failed_jobs_.insert(job);
    }
    if (lose_replies_ > 0) {
      --lose_replies_;
      lose = true;
    }
  }
  // The stand-in routes by the decoded path; what the client sent stays in the recorded target.
  svc_.handle("GET", "/api/v1/ingest/" + job, [this, job](const Recorded& r) { return on_poll(job, r); });
  if (lose) return Reply::close();
  return Reply::json(202, {{"job_id", job}, {"status", "queued"}});
}

Reply IngestService::on_poll(const std::string& job, const Recorded& rec) {
  std::function<void(const Recorded&, const std::string&)> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate) gate(rec, job);
  std::lock_guard lock(mu_);
  // A job marked as failed answers first, leaving queued poll replies for other jobs and ignoring
  // the running count.
  if (failed_jobs_.count(job))
    return Reply::json(200, {{"status", "failed"}, {"error", fail_error_}, {"nodes_written", 0}, {"relationships_written", 0}});
  if (!polls_q_.empty()) {
    Reply r = std::move(polls_q_.front());
    polls_q_.pop_front();
    return r;
  }
  auto [nodes, edges] = job_counts_[job];
  // Holds the number of earlier polls that got this far: with running_polls_ at 2, the first and
  // second polls say "running" and the third gives the final status. Polls answered from the queue
  // are not counted.
  int seen = polls_seen_[job]++;
  if (seen < running_polls_) {
    // A running job reports part of its work.
    return Reply::json(200, {{"status", "running"}, {"nodes_written", nodes / 2}, {"relationships_written", edges / 2}});
  }
  qv::Json done = {{"status", final_status_}, {"nodes_written", nodes}, {"relationships_written", edges}};
  if (job_error_) done["error"] = *job_error_;
  return Reply::json(200, done);
}

void IngestService::set_keep_chunks(bool keep) {
  {
    std::lock_guard lock(mu_);
    keep_chunks_ = keep;
  }
  svc_.set_record_bodies(keep);
}

std::vector<qv::Json> IngestService::chunks() const {
  std::lock_guard lock(mu_);
  if (failed_jobs_.empty()) return accepted_;
  std::vector<qv::Json> out;
  // Chunks of failed jobs stay in accepted_ so that the indexes keep matching accepted_jobs_; they
  // are filtered out only in this copy.
  for (size_t i = 0; i < accepted_.size(); ++i)
    if (i >= accepted_jobs_.size() || !failed_jobs_.count(accepted_jobs_[i])) out.push_back(accepted_[i]);
  return out;
}

std::vector<Recorded> IngestService::uploads() const {
  std::vector<Recorded> out;
  // Probes and uploads share one route, and only the probe header tells them apart.
  for (auto& r : svc_.requests("POST", "/api/v1/ingest"))
    if (!r.header("X-Quorvane-Probe")) out.push_back(std::move(r));
  return out;
}

std::vector<Recorded> IngestService::probes() const {
  std::vector<Recorded> out;
  for (auto& r : svc_.requests("POST", "/api/v1/ingest"))
    if (r.header("X-Quorvane-Probe")) out.push_back(std::move(r));
  return out;
}

std::vector<Recorded> IngestService::polls() const {
  std::vector<Recorded> out;
  for (auto& r : svc_.requests())
    if (r.method == "GET" && r.path.rfind("/api/v1/ingest/", 0) == 0) out.push_back(std::move(r));
  return out;
}

void IngestService::sign_in(const std::filesystem::path& home, const std::string& token) const {
  (void)files::create_dirs(home / ".quorvane");
  (void)files::write_atomic(home / ".quorvane" / "credentials.json",
                            json::pretty({{"gateway_url", url()}, {"auth_token", token}}), 0600);
}

}  // namespace qvtest
