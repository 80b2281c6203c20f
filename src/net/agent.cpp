/*
 * Sends HTTP requests through one reusable libcurl handle per agent and turns each outcome into a
 * reply or an error with a kind and a text. The send, get, post and stream calls end in one
 * perform routine, which holds the agent's lock, sets the handle up afresh and runs the transfer
 * hop by hop, checking each redirect before following it. While libcurl runs, its callbacks share
 * a per-request Transfer record: they collect headers and body or pass the body on, and note why
 * they ended a transfer. The error code alone does not tell those reasons apart, so perform reads
 * the notes afterwards. The factory functions at the end fill in user agent, TLS trust and proxy
 * before an agent is built.
 */
#include "net/agent.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "net/base64.hpp"
#include "net/tls.hpp"
#include "qv_version.hpp"
#include "util/text.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// call_once makes threads that arrive together wait until the first has finished, so no handle is
// created while libcurl's global state is half set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// State of one request, kept on perform's stack and handed to the libcurl callbacks as their user
// pointer. It spans every hop of a redirect chain, so a flag set in one hop is still set in the
// next.
struct Transfer {
  Response* response = nullptr;
  CURL* easy = nullptr;
  const HeadFn* on_head = nullptr;
  const DataFn* on_data = nullptr;
  bool head_sent = false;
  // Set when a head or data callback returned false, which perform reports as success. A stop
  // through the request's stop token sets stop_asked instead and ends as a failure.
  bool stopped = false;
  bool read_timed_out = false;
  bool stop_asked = false;
  bool too_large = false;
  size_t max_body = 0;  // 0: no limit
  std::chrono::milliseconds read_timeout{0};
  const std::stop_token* stop = nullptr;
  // Refreshed by received headers and body bytes and at the start of each hop; on_progress
  // measures the read time-out from here.
  Clock::time_point last_activity = Clock::now();
};

// libcurl calls this once per header line, with bytes that are not NUL-terminated, hence the
// explicit length. Returning anything but that length would make libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new reply (redirects, interim 1xx replies).
    t->response->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is accepted without being stored.
  if (colon == std::string_view::npos) return len;
  t->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(text::trim(line.substr(colon + 1))));
  return len;
}

// The status and the final URL of the reply being received.
void read_status(CURL* easy, Response& r) {
  // libcurl writes a long through this pointer, so the status cannot be read straight into the int
  // field.
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  r.status = static_cast<int>(code);
  char* eff = nullptr;
  // The URL text belongs to the handle and can change with the next transfer, so it is copied into
  // the reply.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.final_url = eff;
}

// Gives the streaming caller the status and headers before the first body byte. The head counts as
// sent even when the callback declines, so it is not called again; the status is filled in first
// because perform returns this same reply after a stop.
bool deliver_head(Transfer* t) {
  t->head_sent = true;
  read_status(t->easy, *t->response);
  if (!(*t->on_head)(*t->response)) {
    t->stopped = true;
    return false;
  }
  return true;
}

// Other 3xx codes, such as 304, are not followed and count as ordinary replies.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// scheme://host:port of an absolute URL, lower-cased, with the scheme's default port filled in.
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = text::ascii_lower(scheme) + "://" + text::ascii_lower(host) + ":" + port;
    }
    // The chain of calls above can end early and leave some of these null, which curl_free
    // accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

bool carries_credential(const Request& req) {
  // A body counts even when it is an empty string, since what matters is that one is set. A
  // request made with post therefore always takes the stricter redirect rule.
  if (req.body) return true;
  for (const auto& [k, v] : req.headers) {
    for (const char* name : {"Authorization", "Cookie", "X-Api-Key"}) {
      if (text::ascii_iequal(k, name)) return true;
    }
  }
  return false;
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool credential) {
  const std::string a(from), b(to);
  if (text::ascii_lower(a).starts_with("https:") && !text::ascii_lower(b).starts_with("https:"))
    return "an https request is never sent on over plain http (to " + b + ")";
  if (credential && origin_of(a) != origin_of(b))
    return "a request that carries credentials is never sent on to another origin (" + b + ")";
  return std::nullopt;
}

namespace {

// Receives body bytes in runs of any size. Without a data callback they are gathered in the reply;
// with one they are passed on and not kept. Returning 0 for a non-empty run makes libcurl end the
// transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  if (!t->on_data) {
    // Checked before appending, so the held body never exceeds the limit. With a limit of 10 and 8
    // bytes held, a run of 2 fits exactly and a run of 3 ends the transfer.
    if (t->max_body && t->response->body.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->response->body.append(data, len);
    return len;
  }
  if (!t->head_sent) {
    // The body of a redirect that is followed is nobody's business.
    long code = 0;
    // The status is asked of the handle because the reply's own status field is not filled in
    // until the head is delivered.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (is_redirect(code) && t->response->header("Location")) return len;
    if (!deliver_head(t)) return 0;
  }
  if (!(*t->on_data)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// libcurl calls this regularly, about once a second when nothing moves, which is what lets a
// silent connection be noticed. A non-zero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK, and the flag set beforehand says which of the two reasons applied.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop && t->stop->stop_requested()) {
    t->stop_asked = true;
    return 1;
  }
  // Sending does not refresh last_activity, so time spent connecting and uploading counts towards
  // this limit too.
  if (t->read_timeout.count() > 0 && Clock::now() - t->last_activity > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* trust = static_cast<const TlsTrust*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Hand the process's one store to this connection instead of whatever was loaded by default.
  X509_STORE_up_ref(trust->store);
  // The context frees its previous store and takes over one reference to the new one. The
  // reference added above is the one it takes; without it, freeing the context would also release
  // the store that other connections still use.
  SSL_CTX_set_cert_store(ctx, trust->store);
  return CURLE_OK;
}

// The kind of a failure without an HTTP status: the peer unreachable or the connection broken
// for the codes that say so; anything else (TLS, URL, redirects) is left unclassified.
qv::ErrorKind transport_kind(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PROXY:
      return qv::ErrorKind::Transport;
    case CURLE_ABORTED_BY_CALLBACK:
      // A read time-out is a broken connection in effect and is classed like one; a requested stop
      // says nothing about the peer.
      return t.read_timed_out ? qv::ErrorKind::Transport : qv::ErrorKind::Unclassified;
    default:
      return qv::ErrorKind::Unclassified;
  }
}

// The words of a failure without an HTTP status, chosen so that the upload's failure classes
// recognise connection, name-lookup and time-out failures.
std::string transport_text(CURLcode rc, const char* errbuf, long os_errno, const Transfer& t) {
  // libcurl leaves the buffer empty when it has no details, so the general text for the code
  // stands in.
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::string os = os_errno ? std::string(std::strerror(static_cast<int>(os_errno))) : std::string();
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns failed: failed to lookup address information: " + detail;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns failed: failed to lookup the proxy's address: " + detail;
    case CURLE_COULDNT_CONNECT:
      return "connection failed: " + (os.empty() ? std::string() : os + ": ") + detail;
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out: " + detail;
    case CURLE_ABORTED_BY_CALLBACK:
      // Both reasons arrive as the same libcurl code, so the flags set in on_progress choose the
      // words.
      if (t.read_timed_out) return "timed out: no data received for " + text::duration_text(t.read_timeout);
      if (t.stop_asked) return "request stopped";
      return "request aborted: " + detail;
    case CURLE_GOT_NOTHING:
      return "network error: connection closed before any reply: " + detail;
    case CURLE_PARTIAL_FILE:
      return "network error: connection closed in the middle of the reply: " + detail;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "network error: " + detail;
    case CURLE_PROXY:
      return "connection failed: the proxy refused the tunnel: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS error: invalid peer certificate: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "TLS error: " + detail;
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects: " + detail;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid URL: " + detail;
    default:
      return "request failed: " + detail;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

std::string status_error_text(const Response& r) {
  std::string url = r.final_url.empty() ? r.url : r.final_url;
  std::string out = url + ": status code " + std::to_string(r.status);
  // An empty final URL also differs from the requested one, so it is ruled out here; otherwise an
  // unfilled reply would be described as redirected.
  if (r.redirected() && !r.final_url.empty()) out += " (redirected from " + r.url + ")";
  return out;
}

// Encodes byte by byte, so multi-byte UTF-8 characters become several escapes. The pair ("a b",
// "x/y") gives "a+b=x%2Fy": the slash is 0x2F, whose halves 2 and 15 pick '2' and 'F'.
std::string form_encode(const Headers& fields) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      for (unsigned char c : *part) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += hexd[c >> 4];
          out += hexd[c & 15];
        }
      }
      // Comparing addresses tells the key's pass from the value's. The equals sign is written even
      // for an empty value, so each field leaves text behind and the separator test above works
      // for the next one.
      if (part == &k) out += '=';
    }
  }
  return out;
}

// Lives behind a pointer so that an Agent can be moved although a mutex cannot. The handle is
// created by the first request and owns the kept connections, which close with it.
struct Agent::Impl {
  AgentSettings s;
  std::mutex mu;
  CURL* easy = nullptr;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
  qv::Result<Response> perform(const Request& req, const HeadFn* on_head, const DataFn* on_data);
};

namespace {

// A zero linger time: closing the connection resets it, and what the system still held of the
// request to send is dropped with it instead of being delivered after the close.
int reset_on_close(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const linger lg{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

// Runs one request from set-up to result. Callbacks come as a pair: with both null the body is
// gathered, with both set it is streamed. A set data callback needs a head callback, which is
// called without a null check.
qv::Result<Response> Agent::Impl::perform(const Request& req, const HeadFn* on_head, const DataFn* on_data) {
  // Held for the whole transfer, callbacks included, so a callback must not send another request
  // on the same agent.
  std::lock_guard lock(mu);
  global_init();
  if (!easy) easy = curl_easy_init();
  else curl_easy_reset(easy);  // keeps the connection cache
  const std::string where = req.method + " " + req.url;
  if (!easy) return qv::fail(where + ": request failed: cannot create an HTTP client");
  // libcurl sends header lines as given: a line break inside one would end it early and pass the
  // rest off as headers of its own, a NUL would cut it short.
  constexpr std::string_view BREAKS("\r\n\0", 3);
  for (const auto& [k, v] : req.headers) {
    // A bad name is left out of the message, which would otherwise carry the line break itself.
    // The value is never quoted, as it may be a secret.
    const bool name_ok = k.find_first_of(BREAKS) == std::string::npos;
    if (name_ok && v.find_first_of(BREAKS) == std::string::npos) continue;
    return qv::fail(where + ": request not sent: header " + (name_ok ? k + " " : std::string()) +
                    "holds a line break or NUL character");
  }

  Response resp;
  resp.url = req.url;
  Transfer t;
  t.response = &resp;
  t.easy = easy;
  t.on_head = on_head;
  t.on_data = on_data;
  t.read_timeout = s.read_timeout;
  t.max_body = s.max_reply_bytes;
  // Left null when no stop can ever be requested, so that the progress callback is not installed
  // just for that.
  if (req.stop.stop_possible()) t.stop = &req.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would not work reliably with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
  // Other schemes, such as file, fail in libcurl and are reported as an invalid URL.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one hop at a time, so that each hop is checked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (s.reset_unsent) curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, reset_on_close);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.overall_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s.overall_timeout.count()));

  // The proxy decision is ours alone: libcurl must not consult the proxy variables itself.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  std::string proxy_url;
  if (s.proxy) {
    proxy_url = "http://" + s.proxy->host + ":" + std::to_string(s.proxy->port);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Without this, the proxy's own reply to CONNECT would reach on_header as if it came from the
    // target.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Handing the credentials to libcurl is for the case without a ready-made header. When
    // proxy_authorization is set, that header is added to the list below instead.
    if (s.proxy->user && !s.proxy_authorization) {
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, s.proxy->user->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, s.proxy->password.value_or("").c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest version accepted, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (s.trust) {
    // The default certificate file and directory are switched off, as on_ssl_ctx replaces the
    // store anyway.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TlsTrust*>(s.trust.get()));
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    // The agent's own value is added after this loop, so the caller's is dropped to avoid sending
    // the header twice.
    if (s.proxy_authorization && text::ascii_iequal(k, "Proxy-Authorization")) continue;
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    // libcurl copies the text, so the local string may go away. The list itself is not copied and
    // must last until the final hop is done.
    list = curl_slist_append(list, line.c_str());
  }
  if (s.proxy_authorization)
    list = curl_slist_append(list, ("Proxy-Authorization: " + *s.proxy_authorization).c_str());
  // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl that no body follows; it would otherwise wait for the length the headers
    // announce.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // This changes just the method word. A PUT, for example, still goes through the POST options
    // below, which supply its body.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl reads the body during the transfer: it must point into `req`, not a temporary.
    static const std::string NO_BODY;
    const std::string* body = req.body ? &*req.body : &NO_BODY;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets a body contain NUL bytes; without it libcurl would measure the text
    // up to the first one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (s.read_timeout.count() > 0 || t.stop) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }

  // Decided once from the original request and kept for all hops. Even after a POST has turned
  // into a GET, its headers still travel along, so the stricter rule stays in force.
  const bool credential = carries_credential(req);
  std::string current = req.url;
  std::optional<std::string> refused;
  CURLcode rc = CURLE_OK;
  long os_errno = 0;
  // The hop number equals the redirects followed so far. With a limit of 5, hops 0 to 4 may each
  // be followed by another, and a redirect answering hop 5 is refused, so at most six requests go
  // out.
  for (int hop = 0;; ++hop) {
    t.last_activity = Clock::now();
    rc = curl_easy_perform(easy);
    os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (rc != CURLE_OK) break;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* next = nullptr;
    // A redirect status without a usable Location ends the loop too and becomes the final reply.
    // libcurl reports the target as an absolute URL, already resolved against the current one.
    if (!is_redirect(code) || !req.follow_redirects || curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
    // Copied at once, since the text belongs to the handle and setting a new URL may release it.
    const std::string target = next;
    if (hop == MAX_REDIRECTS) {
      refused = "more than " + std::to_string(MAX_REDIRECTS) + " redirects";
      break;
    }
    // Compares with the hop just made, not the first URL, so a chain that has reached https cannot
    // fall back to http later.
    if ((refused = redirect_refusal(current, target, credential))) break;
    current = target;
    // The redirect's own body would otherwise stand in front of the final one and count towards
    // the size limit.
    resp.body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
    if (code == 303 || ((code == 301 || code == 302) && req.method == "POST")) {
      // A custom method word would override the GET chosen next, so a PUT answered with 303 would
      // go out as PUT again. Statuses 307 and 308 skip this block and repeat the method and body.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
  }
  curl_slist_free_all(list);
  // Nothing of this request may outlive it inside the reusable handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  // The caller chose to stop, so libcurl's write error is not a failure. The reply already has its
  // status, because deliver_head ran before either callback could stop the stream.
  if (rc == CURLE_WRITE_ERROR && t.stopped) return resp;
  if (rc == CURLE_WRITE_ERROR && t.too_large)
    return qv::fail(qv::ErrorKind::Refusal, where + ": reply too large: more than " + std::to_string(s.max_reply_bytes) +
                                                " bytes");
  // The transfer itself succeeded when a redirect is refused, so without this check the redirect
  // reply would be returned as the answer.
  if (refused) return qv::fail(qv::ErrorKind::Refusal, where + ": redirect refused: " + *refused);
  if (rc != CURLE_OK) return qv::fail(transport_kind(rc, t), where + ": " + transport_text(rc, errbuf, os_errno, t));
  read_status(easy, resp);
  // A reply without a body never triggers on_body, so its head is delivered here. The result is
  // ignored because nothing is left to stop.
  if (on_data && !t.head_sent) (*on_head)(resp);
  return resp;
}

Agent::Agent(AgentSettings settings) : impl_(std::make_unique<Impl>()) { impl_->s = std::move(settings); }
// The moves and the destructor are defined here, where Impl is a complete type, because unique_ptr
// needs that to delete it. A moved-from agent holds no Impl and must not be used until it is
// assigned again.
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

const AgentSettings& Agent::settings() const { return impl_->s; }

qv::Result<Response> Agent::send(const Request& req) { return impl_->perform(req, nullptr, nullptr); }

qv::Result<Response> Agent::get(std::string url, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r);
}

// The content type given as an argument is a default: a Content-Type among the headers, in any
// letter case, wins, and the header is not sent twice.
qv::Result<Response> Agent::post(std::string url, std::string body, std::string_view content_type, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  bool has_type = false;
  for (const auto& [k, v] : r.headers) has_type = has_type || text::ascii_iequal(k, "Content-Type");
  if (!has_type) r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return send(r);
}

qv::Result<Response> Agent::post_json(std::string url, const qv::Json& body, Headers headers) {
  return post(std::move(url), json::compact(body), "application/json", std::move(headers));
}

qv::Result<Response> Agent::post_form(std::string url, const Headers& fields, Headers headers) {
  return post(std::move(url), form_encode(fields), "application/x-www-form-urlencoded", std::move(headers));
}

// The callbacks are passed by address, which works because perform returns only after the last
// call to them.
qv::Result<Response> Agent::stream(const Request& req, const HeadFn& on_head, const DataFn& on_data) {
  return impl_->perform(req, &on_head, &on_data);
}

qv::Result<void> with_proxy(AgentSettings& agent, std::string_view url) {
  auto decision = proxy_env::env().proxy_for(url);
  if (!decision) return std::move(decision).error();
  // No proxy applies to this URL, so the settings stay as they were and the agent connects
  // directly.
  if (!*decision) return {};
  const ProxySpec& p = **decision;
  // libcurl takes the proxy as a URL; refuse a host it could not carry unchanged.
  if (p.host.find_first_of("/@?# ") != std::string::npos)
    return qv::fail(qv::ErrorKind::Config, std::string(INVALID_NETWORK_CONFIG) + ": proxy " + p.host + ":" + std::to_string(p.port) +
                    ": the host name holds characters a proxy address cannot carry");
  agent.proxy = p;
  auto target = url_target(url);
  // A plain http request goes to the proxy itself, so the credentials travel as a header on that
  // request. For https, perform gives them to libcurl for the CONNECT step instead. A missing
  // password counts as empty: user "u" encodes "u:" and gives "Basic dTo=".
  if (target && target->scheme == "http" && p.user)
    agent.proxy_authorization = "Basic " + base64::encode(*p.user + ":" + p.password.value_or(""));
  return {};
}

namespace user_agent {
// Platforms not tested for are reported as linux, and other processors as x86_64. The text is
// built once, even when threads race for it, and the reference stays valid for the rest of the
// process.
const std::string& ua() {
#if defined(__APPLE__)
  constexpr const char* OS = "macos";
#elif defined(_WIN32)
  constexpr const char* OS = "windows";
#else
  constexpr const char* OS = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* ARCH = "aarch64";
#else
  constexpr const char* ARCH = "x86_64";
#endif
  static const std::string value = std::string("quorvane-sync/") + QV_VERSION + " (" + OS + "; " + ARCH + ")";
  return value;
}
}  // namespace user_agent

namespace {
// Shared last step of the factories, which differ just in time-outs and reset_unsent. A TLS
// failure is returned before the proxy is looked up, so it is the one reported when both would
// fail.
qv::Result<Agent> build_agent(AgentSettings s, std::string_view url) {
  s.target_url = std::string(url);
  s.user_agent = user_agent::ua();
  const auto& tls = tls_config::tls();
  if (const auto* failure = std::get_if<qv::Error>(&tls)) return *failure;
  s.trust = std::get<std::shared_ptr<const TlsTrust>>(tls);
  QV_TRY(with_proxy(s, url));
  return Agent(std::move(s));
}
}  // namespace

qv::Result<Agent> agent_for(std::string_view url, std::chrono::milliseconds timeout) {
  AgentSettings s;
  // The connect time-out keeps its default of 30 seconds, so whichever limit is shorter ends a
  // connection attempt. A timeout of zero sets no overall limit.
  s.overall_timeout = timeout;
  return build_agent(std::move(s), url);
}

qv::Result<Agent> changing_agent_for(std::string_view url, std::chrono::milliseconds timeout) {
  AgentSettings s;
  s.overall_timeout = timeout;
  s.reset_unsent = true;
  return build_agent(std::move(s), url);
}

qv::Result<Agent> stream_agent_for(std::string_view url, std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds read_timeout) {
  // The overall limit stays at zero, so a stream may run as long as data keeps arriving.
  AgentSettings s;
  s.connect_timeout = connect_timeout;
  s.read_timeout = read_timeout;
  return build_agent(std::move(s), url);
}

}  // namespace net
