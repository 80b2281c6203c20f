#pragma once
// One upload: a repository's graph elements and deletes brought to the service chunk by chunk,
// each chunk's job polled until the service has written it. Chooses the upload credential, plans
// every chunk under the body budget, shrinks the budget after size refusals, and adds up what
// the service wrote.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/auth/tokens.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/upload/chunk_text.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "model/model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace push_router {

// The result of a successful upload.
struct PushTotals {
  uint64_t elements = 0;               // node elements of the whole element list (edges not counted)
  uint64_t deletes = 0;                // deletes of the upload
  uint64_t chunks = 0;                 // chunks the service accepted and finished
  uint64_t nodes_written = 0;          // summed over the finished jobs
  uint64_t relationships_written = 0;  // summed over the finished jobs

  bool operator==(const PushTotals&) const = default;
};

// (queued, nodes written so far, relationships written so far)
using Progress = std::function<void(uint64_t, uint64_t, uint64_t)>;

// Uploads the elements and deletes; `universe` is the file universe of a source-file sync.
qv::Result<PushTotals> push(const config::SyncConfig& cfg, const std::vector<model::Element>& elements,
                            const std::vector<qv::Json>& deletes, const ingest::Universe* universe);

// The same upload, reporting progress after every running-job poll and every finished chunk
// (when `progress` is set), and sending `repo_bytes_total` on the final chunk when given.
qv::Result<PushTotals> push_reporting(const config::SyncConfig& cfg, const std::vector<model::Element>& elements,
                                      const std::vector<qv::Json>& deletes, const ingest::Universe* universe,
                                      std::optional<uint64_t> repo_bytes_total, const Progress& progress,
                                      uint64_t queued);

// The same upload over elements that a source hands over while the upload runs (a streamed
// pass), each chunk planned and written as over the whole list; the number reported as queued
// is the number of elements taken from the source so far.
qv::Result<PushTotals> push_source(const config::SyncConfig& cfg, ingest::ElementSource& source,
                                   const std::vector<qv::Json>& deletes, const ingest::Universe* universe,
                                   std::optional<uint64_t> repo_bytes_total, const Progress& progress);

// The budget after a size refusal of a chunk planned with `budget`, when it can still shrink.
// None when the chunk cannot be split: a single item, or a budget already at its floor.
std::optional<uint64_t> shrunk_budget(uint64_t budget, const ingest::BodyTooLarge& refusal, size_t items);

// The number of node elements (edges not counted).
uint64_t node_count(const std::vector<model::Element>& elements);

// The service base URL of a repository: its "api_url" without trailing "/".
std::string base_url(const config::SyncConfig& cfg);

// The text percent-encoded for one URL path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_segment(std::string_view text);

}  // namespace push_router
