#pragma once
// The graph service's upload side for tests, built on FakeService: POST /api/v1/ingest (chunks
// and the early-rejection probe) and GET /api/v1/ingest/<job>. Accepts every chunk by default
// and finishes its job at the first poll; replies can be queued for uploads, probes and polls,
// a size limit can refuse large bodies, and jobs can stay running for a number of polls.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace qvtest {

class IngestService {
 public:
  IngestService();

  FakeService& service() { return svc_; }
  std::string url() const { return svc_.url(); }
  // Writes a sign-in for this stand-in into `home`/.quorvane/credentials.json (owner-only), as
  // the editor extension would; any token is accepted here.
  void sign_in(const std::filesystem::path& home, const std::string& token = "bench-token") const;

  // Plays `r` for the next upload request (not a probe) instead of accepting it.
  void push_upload(Reply r);
  // Plays `r` for the next probe (default: 200 {}).
  void push_probe(Reply r);
  // Plays `r` for the next job poll instead of the job's own state.
  void push_poll(Reply r);
  // Bodies larger than `max` bytes get 413, whose reply states `stated` as "max_bytes" when given
  // (a proxy in front of the service may refuse below the limit the service states).
  void set_size_limit(size_t max, std::optional<uint64_t> stated);
  // Every job answers "running" for this many polls, then `final_status` ("done" or "failed",
  // with `error` when given).
  void set_jobs(int running_polls, std::string final_status = "done", std::optional<std::string> error = {});
  // The id given to the n-th accepted chunk (0-based); default "job-<n>".
  void set_job_ids(std::function<std::string(size_t)> make);

  // Faults after the service took a chunk in. The next `n` accepted chunks get no reply: the
  // connection closes once the chunk is processed (it counts as accepted).
  void lose_next_replies(int n);
  // The jobs of the next `n` accepted chunks end "failed" with `error`; such a chunk was never
  // applied, so chunks() leaves it out.
  void fail_next_jobs(int n, std::string error = "worker crashed");
  // Called before an upload (not a probe) or a job poll is answered, outside the stand-in's own
  // lock, so that a test can hold a request back; `job` is empty for uploads.
  void set_gate(std::function<void(const Recorded& rec, const std::string& job)> gate);
  // The body of the chunk whose job is `job`; null when there is none.
  qv::Json chunk_of_job(const std::string& job) const;

  // Off: accepted chunks are neither parsed nor kept, requests are recorded without their
  // bodies and jobs report no work written, so that the stand-in costs next to nothing (for
  // benchmarks).
  void set_keep_chunks(bool keep);
  // Bytes of every upload request body received (probes not counted).
  uint64_t upload_bytes() const { return upload_bytes_.load(); }

  // Bodies of the accepted chunks, in order.
  std::vector<qv::Json> chunks() const;
  // Every upload request (accepted or not), every probe, every poll.
  std::vector<Recorded> uploads() const;
  std::vector<Recorded> probes() const;
  std::vector<Recorded> polls() const;

 private:
  Reply on_post(const Recorded& rec);
  Reply on_poll(const std::string& job, const Recorded& rec);

  FakeService svc_;
  mutable std::mutex mu_;
  std::deque<Reply> uploads_q_, probes_q_, polls_q_;
  std::optional<size_t> limit_;
  std::optional<uint64_t> stated_limit_;
  int refusals_ = 0;
  bool keep_chunks_ = true;
  std::atomic<uint64_t> upload_bytes_{0};
  size_t accepted_count_ = 0;
  int running_polls_ = 0;
  std::string final_status_ = "done";
  std::optional<std::string> job_error_;
  std::function<std::string(size_t)> job_id_;
  std::vector<qv::Json> accepted_;
  std::vector<std::string> accepted_jobs_;  // beside accepted_
  int lose_replies_ = 0;
  int fail_jobs_ = 0;
  std::string fail_error_;
  std::set<std::string> failed_jobs_;
  std::function<void(const Recorded&, const std::string&)> gate_;
  std::map<std::string, int> polls_seen_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> job_counts_;
};

}  // namespace qvtest
