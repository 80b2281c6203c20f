#pragma once
// The recommendation scan: the other repositories that one repository plainly refers to in the
// manifests, submodule list and environment files of its top folder, each with its distinct
// reasons and a weight equal to their number. Deterministic: a fixed set of files, no network,
// nothing below the top folder, and a file that cannot be read contributes nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recommend {

// The public web hosts whose repository addresses the scan recognises.
inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view GITLAB_HOST = "gitlab.com";
inline constexpr std::string_view BITBUCKET_HOST = "bitbucket.org";

// One repository referred to.
struct Recommendation {
  std::string slug;                 // "owner/name"
  std::optional<std::string> host;  // lower case; absent for a slug known only from a scoped package
  std::vector<std::string> reasons; // distinct, in the order first found
  uint32_t weight = 0;              // number of reasons

  bool operator==(const Recommendation&) const = default;
};

// True for the three hosts, any subdomain of the GitHub host, and any host whose first label is
// "github"; compared byte for byte, so capitals never match.
bool is_host(std::string_view host);

// (host in lower case, "owner/name") of a repository address in any of its written forms (web
// address, "git@host:owner/name.git", "host/owner/name", quoted or followed by a comma); none
// for an unknown host or an address without owner and name.
std::optional<std::pair<std::string, std::string>> slug_from_url(std::string_view text);

// The accumulator of one scan: slugs with their host and reasons, never the repository's own.
class Acc {
 public:
  explicit Acc(std::optional<std::string> own_slug = std::nullopt) : own_slug_(std::move(own_slug)) {}

  // Records one reason for `slug`. The first host given stays; a repeated reason counts once.
  void add(std::optional<std::string> host, const std::string& slug, const std::string& reason);
  // `add` with the host and slug of the address; nothing when it gives no slug.
  void add_url(std::string_view address, const std::string& reason);

  // The entries as recommendations, heaviest first (see `sort`).
  std::vector<Recommendation> finish() const;

 private:
  struct Entry {
    std::optional<std::string> host;
    std::vector<std::string> reasons;
  };
  std::optional<std::string> own_slug_;
  std::map<std::string, Entry> entries_;  // bytewise by slug
};

// Every address of a known host in the text, each with the reason "referenced in <file_name>";
// lines that begin with "#" are comments.
void scan_urls_anywhere(std::string_view text, std::string_view file_name, Acc& acc);

// The scan of the repository folder. `own_origin` is the repository's own origin address (the
// normalised form is fine); its slug is never recommended.
std::vector<Recommendation> scan(const std::filesystem::path& repo, const std::optional<std::string>& own_origin);

// Stable sort by weight, highest first, then by slug in ascending byte order.
void sort(std::vector<Recommendation>& list);

}  // namespace recommend
