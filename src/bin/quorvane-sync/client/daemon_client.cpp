/*
 * Sends single HTTP requests to the daemon through libcurl and turns each outcome into a Result.
 * The public calls all end in request(), which makes a new handle each time, so no connection or
 * setting carries over between calls. They differ in what they keep: post_to drops the reply body
 * and get_from returns it, both failing on a status of 400 or more, while exchange hands back
 * status and body together.
 */
#include "bin/quorvane-sync/client/daemon_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "bin/quorvane-sync/config/config.hpp"

namespace daemon_client {

namespace {

// Claims all bytes as taken so the transfer runs on; with no write callback libcurl would print
// the body on standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // The daemon's replies are small; a reply past this is no daemon of ours.
  constexpr size_t MAX_REPLY = 16u << 20;
  // Taking fewer bytes than offered makes libcurl abort the transfer, so an oversized reply fails
  // the request. With 16,777,000 bytes held, a chunk of 216 still fits and one of 217 is refused.
  if (body->size() + size * count > MAX_REPLY) return 0;
  body->append(data, size * count);
  return size * count;
}

// One request to the daemon: a POST of `payload` when given, else a GET. The reply body is kept
// when `reply` is given.
qv::Result<void> request(std::string_view addr, std::string_view route, const std::string* payload,
                         std::chrono::milliseconds timeout, std::string* reply, long* status_out = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return qv::Error("could not create an HTTP client");
  const std::string url = "http://" + std::string(addr) + std::string(route);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(headers, curl_slist_free_all);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  if (payload) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the caller's payload must outlive the call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  // A limit of zero would mean none to libcurl: the shortest wait is one millisecond.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
  // A 3xx reply is therefore final and, being below 400, counts as success.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The daemon is local: the user's proxy settings never apply to it.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (reply) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return qv::Error((payload ? "POST " : "GET ") + url + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A caller that asks for the status judges it itself: a 404 succeeds here, but is an error
  // without status_out.
  if (status_out) {
    *status_out = status;
    return {};
  }
  if (status >= 400) return qv::Error(url + ": status code " + std::to_string(status));
  return {};
}

}  // namespace

qv::Result<void> post_to(std::string_view addr, std::string_view route, const qv::Json& body,
                         std::chrono::milliseconds timeout) {
  const std::string payload = json::compact(body);
  return request(addr, route, &payload, timeout, nullptr).context("daemon unreachable at " + std::string(addr));
}

qv::Result<std::string> get_from(std::string_view addr, std::string_view route, std::chrono::milliseconds timeout) {
  std::string reply;
  QV_TRY(request(addr, route, nullptr, timeout, &reply));
  return reply;
}

qv::Result<Answer> exchange(std::string_view addr, std::string_view route, const std::optional<qv::Json>& body,
                            std::chrono::milliseconds timeout) {
  Answer out;
  std::optional<std::string> payload;
  // Only an empty optional makes this a GET; a body holding JSON null is still POSTed.
  if (body) payload = json::compact(*body);
  long status = 0;
  QV_TRY(request(addr, route, payload ? &*payload : nullptr, timeout, &out.body, &status));
  out.status = static_cast<int>(status);
  return out;
}

qv::Result<void> post_daemon(std::string_view route, const qv::Json& body) {
  return post_to(config::daemon_addr(), route, body, POST_TIMEOUT);
}

}  // namespace daemon_client
