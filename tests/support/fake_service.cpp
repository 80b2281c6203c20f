/*
 * Runs a scriptable HTTP or HTTPS server inside the test program. Every method handler leads to
 * Impl::serve, which records the request, wakes waiting tests, lets choose pick a reply for the
 * method and path, and then plays it: whole, delayed, in chunks, or broken off. Tests script
 * routes and read recordings from their own threads while server threads run, so both are kept
 * under one mutex, and a condition variable serves tests waiting for requests as well as replies
 * waiting out a delay. The end of the file makes certificates and tokens for such tests.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/base64.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace qvtest {

namespace {

// Decodes form text: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it is
// kept as it stands, so "100%" comes out unchanged.
std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Other socket families give 0, which matches no TCP connection.
uint16_t sock_port(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// The accepted socket of this process that connects local_port with the peer's remote_port.
// cpp-httplib gives handlers no socket, and dropping a connection needs one.
int find_connection(int local_port, int remote_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, so this skips them together with the standard streams.
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A listening socket has no peer, so it fails here and is passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Connections accepted by one server share the local port, and the remote port tells them
    // apart. A client socket in this same process has the two ports the other way round, so it
    // does not match.
    if (sock_port(local) == local_port && sock_port(peer) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// choose tries the members in this order. A route whose queue has run out and that has neither a
// handler nor a fallback answers 404, just like an unknown route.
struct Route {
  std::deque<Reply> queue;
  Handler handler;
  std::optional<Reply> fallback;
};

}  // namespace

Reply Reply::json(int status, const qv::Json& body) {
  Reply r;
  r.status = status;
  r.body = json::compact(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::close() {
  Reply r;
  r.drop = Drop::Close;
  return r;
}

Reply Reply::reset(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.drop = Drop::Reset;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Reply Reply::from_json(const qv::Json& j) {
  Reply r;
  r.status = j.value("status", 200);
  // "json" wins when a script gives both it and "body".
  if (j.contains("json")) r.body = json::compact(j["json"]);
  else r.body = j.value("body", std::string());
  r.content_type = j.value("content_type", std::string("application/json"));
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  std::string drop = j.value("drop", std::string());
  if (drop == "close") r.drop = Drop::Close;
  if (drop == "reset") r.drop = Drop::Reset;
  if (j.contains("headers")) {
    for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it) r.header(it.key(), it->get<std::string>());
  }
  if (j.contains("segments")) {
    for (const auto& p : j["segments"])
      r.segments.push_back({std::chrono::milliseconds(p.value("delay_ms", 0)), p.value("data", std::string())});
  }
  r.hold_open = j.value("hold_open", false);
  return r;
}

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

qv::Json Recorded::json() const {
  auto r = json::parse(body);
  return r ? *r : qv::Json();
}

std::map<std::string, std::string> Recorded::form() const {
  std::map<std::string, std::string> out;
  // "a=1&b&a=2" gives a = "2" and b = "": a later value replaces an earlier one, and a name
  // without "=" gets an empty value. After a trailing "&" the start equals the size, which yields
  // one empty pair that is skipped.
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    std::string_view pair = std::string_view(body).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty())
      out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

qv::Json Recorded::to_json() const {
  qv::Json h = qv::Json::array();
  for (const auto& [k, v] : headers) h.push_back({k, v});
  return {{"method", method},
          {"path", path},
          {"target", target},
          {"headers", h},
          {"body", body},
          {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count()}};
}

// `mu` guards the routes and the recordings. `cv` has two kinds of waiters: wait_for_count, woken
// by new recordings, and pause, woken by the stop. Each checks its own condition again after a
// wake-up meant for the other.
struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<Recorded> recorded;
  std::atomic<bool> stopping{false};
  bool control = false;
  bool record_bodies = true;
  int port = 0;

  // Sleeps unless the service stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    // The wait gives up `mu`, so other requests are served while this one is delayed.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  std::optional<Reply> choose(const Recorded& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({rec.method, rec.path});
      if (it == routes.end()) return std::nullopt;
      Route& r = it->second;
      if (!r.queue.empty()) {
        // Taken out and popped under one lock, so two requests at the same time cannot get the
        // same one-time reply.
        Reply next = std::move(r.queue.front());
        r.queue.pop_front();
        return next;
      }
      if (!r.handler) return r.fallback;
      // The copy keeps the handler alive while it runs, even if another thread replaces it or
      // clears the routes meanwhile.
      handler = r.handler;
    }
    return handler(rec);  // outside the lock: handlers may script the service
  }

  // Adds a route script's replies (see FakeService::script).
  void script(const qv::Json& routes_doc) {
    qv::Json list = routes_doc.is_array() ? routes_doc : qv::Json::array({routes_doc});
    std::lock_guard lock(mu);
    for (const auto& route : list) {
      // Scripts add up: a route that exists already keeps its queue and gets the new replies
      // behind it, while a new default replaces the old one.
      Route& r = routes[{route.value("method", std::string("GET")), route.value("path", std::string("/"))}];
      if (route.contains("replies"))
        for (const auto& rep : route["replies"]) r.queue.push_back(Reply::from_json(rep));
      if (route.contains("default")) r.fallback = Reply::from_json(route["default"]);
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res);
};

void FakeService::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.body = req.body;
  rec.time = std::chrono::system_clock::now();

  // Handled before recording, so the calls of a controlling program do not show up among the
  // requests it asks for.
  if (control && req.path.starts_with("/__control/")) {
    if (req.path == "/__control/requests") {
      // Copied under the lock and turned into JSON after it, so a long list does not hold up other
      // requests.
      std::vector<Recorded> all;
      {
        std::lock_guard lock(mu);
        all = recorded;
      }
      qv::Json arr = qv::Json::array();
      for (const auto& r : all) arr.push_back(r.to_json());
      res.set_content(json::compact(arr), "application/json");
    } else if (req.path == "/__control/clear") {
      std::lock_guard lock(mu);
      recorded.clear();
      routes.clear();
      res.set_content("{}", "application/json");
    } else if (req.path == "/__control/script") {
      auto doc = json::parse(req.body);
      if (!doc) {
        res.status = 400;
        res.set_content("{\"error\":\"bad script\"}", "application/json");
        return;
      }
      script(*doc);
      res.set_content("{}", "application/json");
    }
    return;
  }

  {
    std::lock_guard lock(mu);
    recorded.push_back(rec);
    // Swapping with an empty string gives the memory back, which clear() need not do. The local
    // `rec` keeps its body, so handlers can still read it.
    if (!record_bodies) std::string().swap(recorded.back().body);
  }
  // Waiters are told before the reply is chosen or delayed, so a test can act while the client is
  // still waiting for its answer.
  cv.notify_all();

  auto chosen = choose(rec);
  Reply reply = chosen ? std::move(*chosen) : Reply::json(404, {{"error", "not_found"}});
  // A stop during the delay ends it early and abandons the scripted reply.
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;

  if (reply.drop == Reply::Drop::Close) {
    int fd = find_connection(req.local_port, req.remote_port);
    // Shut down but not closed: httplib still owns the descriptor and closes it later. Closing it
    // here could hit an unrelated file that had taken the same number.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.drop == Reply::Drop::Reset) {
    int fd = find_connection(req.local_port, req.remote_port);
    if (fd >= 0) {
      // With a zero linger time, closing the socket sends a reset instead of a normal end.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // The full length is announced but only half is written. With the default 4096 bytes the first
    // call sends 2048, and the second, at offset 2048, returns false, so httplib gives up on the
    // connection. The provider runs after this function has returned, hence the shared copy of the
    // body.
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), reply.content_type,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(body->data(), body->size() / 2);
                               return true;
                             });
    return;
  }
  if (!reply.segments.empty()) {
    // httplib calls the provider again and again after this function has returned, so the segments
    // and the position live in shared pointers. Each call sends one segment.
    auto segments = std::make_shared<std::vector<Reply::Segment>>(reply.segments);
    auto next = std::make_shared<size_t>(0);
    bool hold = reply.hold_open;
    res.set_chunked_content_provider(reply.content_type, [this, segments, next, hold](size_t, httplib::DataSink& sink) {
      if (*next < segments->size()) {
        const auto& p = (*segments)[(*next)++];
        if (p.delay.count() > 0 && !pause(p.delay)) return false;
        return sink.write(p.data.data(), p.data.size());
      }
      // Going back to httplib every 50 ms without writing keeps the stream open, yet lets it end
      // soon after the client leaves; a stop ends the pause at once.
      if (hold) {
        if (!pause(std::chrono::milliseconds(50))) return false;
        return sink.is_writable();
      }
      // Sends the closing chunk, by which the client knows that the body is complete.
      sink.done();
      return true;
    });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

FakeService::FakeService(const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>()), tls_(true) {
  impl_->server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  start();
}

void FakeService::start() {
  auto& s = *impl_->server;
  // An open connection occupies a pool thread, also while its reply is delayed or held open. With
  // 32 threads, a few slow replies do not block other requests.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_timeout(2);
  // A reply's head and body go out in separate writes; with Nagle's algorithm the body would wait
  // for the client's delayed ACK (40 ms on Linux), which every latency figure would then show.
  s.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
  // Binding here, before the thread starts, makes the port known when the constructor returns.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  port_ = static_cast<uint16_t>(impl_->port);
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so the destructor must not race its start.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    // Set under the lock, because a pause that had just tested the flag but not yet begun to sleep
    // would otherwise miss the notification. Waking the pauses comes before the join, which would
    // else last until their delays ran out.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeService::set_default(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}].fallback = std::move(reply);
}

void FakeService::push(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}].queue.push_back(std::move(reply));
}

void FakeService::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}].handler = std::move(handler);
}

void FakeService::script(const qv::Json& routes) { impl_->script(routes); }

void FakeService::clear_routes() {
  // Queues, handlers and defaults all go, but the recordings stay; clear_requests is the
  // counterpart for those.
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

void FakeService::set_record_bodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->record_bodies = keep;
}

void FakeService::enable_control() {
  std::lock_guard lock(impl_->mu);
  impl_->control = true;
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<Recorded> FakeService::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t FakeService::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

bool FakeService::wait_for_count(const std::string& method, const std::string& path, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The count starts from the stored recordings, so requests that came before the call count too
  // and those removed by clear_requests do not. More than `n` also satisfies it; false means that
  // the time ran out.
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : impl_->recorded) c += r.method == method && r.path == path;
    return c >= n;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

qv::Json FakeService::requests_json() const {
  qv::Json arr = qv::Json::array();
  // requests() returns a copy, so the lock is free again while the JSON is built.
  for (const auto& r : requests()) arr.push_back(r.to_json());
  return arr;
}

std::string make_test_pki(const std::string& dir) {
  auto run = [&](std::vector<std::string> argv) -> std::string {
    proc::Options o;
    // The steps name their files without a directory, so they must run inside `dir`.
    o.cwd = dir;
    auto r = proc::run(argv, o);
    if (!r) return r.error().to_string();
    if (!r->success()) return proc::failure_message(argv, *r);
    return "";
  };
  {
    // The inner block closes the stream and so writes the file out before openssl reads it in the
    // third step.
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:graph.test\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "authorityKeyIdentifier=keyid,issuer\n";
  }
  // The order is fixed: the third step signs the second's request with the key and certificate
  // from the first. "-nodes" leaves the keys unencrypted, so a server can load them without a
  // passphrase. The last certificate is signed with its own key and does not depend on the others.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Quorvane Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "3", "-extfile", "server.ext"},
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "untrusted.key", "-out", "untrusted.pem", "-days", "3", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:graph.test"},
  };
  // Stops at the first failure, since later steps may need the files of earlier ones.
  for (const auto& s : steps)
    if (auto e = run(s); !e.empty()) return e;
  return "";
}

std::string make_jwt(const qv::Json& payload) {
  // JWT parts use the URL form of base64 without padding: the payload {"a":1} encodes to
  // "eyJhIjoxfQ==" and becomes "eyJhIjoxfQ".
  auto url64 = [](std::string_view raw) {
    std::string t = base64::encode(raw);
    while (!t.empty() && t.back() == '=') t.pop_back();
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return t;
  };
  // The last part is a fixed text that does not depend on the payload; it gives the token the
  // three parts that a parser expects.
  return url64("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." + url64(json::compact(payload)) + ".c2ln";
}

}  // namespace qvtest
