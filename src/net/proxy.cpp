/*
 * Decides whether a request goes direct or through an HTTP proxy. The environment is turned into
 * two raw proxy entries and a parsed exception list; for each URL, proxy_for extracts the target,
 * picks the entry for its scheme, checks loopback and the exceptions, and only then parses the
 * proxy value. Hosts are normalized before they are compared, so case, brackets and trailing dots
 * do not matter. Errors name the variable and are built so that user information stays out of
 * them.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace net {

namespace {

// Splits at commas and Unicode white space, dropping empty entries.
std::vector<std::string_view> split_entries(std::string_view s) {
  // The returned views point into s, so the caller's text must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t gap = s[i] == ',' ? 1 : text::unicode_space_len(s.substr(i));
    if (gap == 0) {
      ++i;
      continue;
    }
    // An entry exists only if something stands between two separators. In "a, b" the comma at 1
    // closes "a"; the blank at 2 finds start == i and adds nothing; "b" is added after the loop.
    if (i > start) out.push_back(s.substr(start, i - start));
    i += gap;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Port 0 is accepted and 65536 is absent. The range check must come before the cast, which would
// otherwise wrap 65536 to 0.
std::optional<uint16_t> parse_port(std::string_view s) {
  auto v = text::parse_u64(s);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// A value quoted for a message: double quotes around, backslash escapes inside, so that blanks
// and control characters show.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The rest follows the variable name after a blank, so callers pass a phrase that starts with a
// verb, such as "has no proxy host: ...".
std::string cfg_error(std::string_view var, const std::string& rest) {
  return std::string(INVALID_NETWORK_CONFIG) + ": " + std::string(var) + " " + rest;
}

// The first variable of the list that is set, valid UTF-8 and not blank.
std::optional<std::pair<std::string, std::string>> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env::get(name);
    // A blank variable counts as unset, so a blank HTTPS_PROXY lets https_proxy apply. The value
    // is returned untrimmed; ProxySpec::parse trims it.
    if (v && !text::trim_unicode(*v).empty()) return std::make_pair(std::string(name), *v);
  }
  return std::nullopt;
}

// Compares the leading prefix bits only. The caller must have checked that both addresses are of
// the same family and that prefix fits it. With prefix 0 every address of the family matches.
bool prefix_equal(const IpAddr& a, const IpAddr& b, unsigned prefix) {
  for (unsigned i = 0; i < prefix / 8; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  unsigned rest = prefix % 8;
  // Besides saving work, this return keeps a /128 prefix from reading bytes[16], one past the end
  // of the array.
  if (rest == 0) return true;
  // For prefix 20, two whole bytes are compared above, rest is 4 and the mask 0xf0 selects the
  // upper half of the third byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[prefix / 8] & mask) == (b.bytes[prefix / 8] & mask);
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. For IPv4 the last
  // 12 bytes keep their initial zeros, and the defaulted comparison relies on that because it
  // looks at all 16.
  std::string t(text);
  IpAddr a;
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

std::pair<std::string, std::optional<uint16_t>> split_host_port(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      std::optional<uint16_t> port;
      // "[::1]:8080" gives "::1" and 8080. A port that does not parse is left absent here, and the
      // host is still returned without its brackets.
      if (close + 1 < s.size() && s[close + 1] == ':') port = parse_port(s.substr(close + 2));
      return {host, port};
    }
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return {std::string(s), std::nullopt};
  // More than one colon without brackets means a bare IPv6 address: "::1" must not be read as a
  // host ":" with port 1.
  if (s.substr(0, colon).find(':') != std::string_view::npos) return {std::string(s), std::nullopt};
  auto port = parse_port(s.substr(colon + 1));
  if (!port) return {std::string(s), std::nullopt};
  return {std::string(s.substr(0, colon)), port};
}

std::string percent_decode(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the "%", so "%4" at the end stays as it is. Decoded bytes
    // are not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        raw += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  return utf8::lossy(raw);
}

std::optional<Target> url_target(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Target t;
  t.scheme = text::ascii_lower(url.substr(0, sep));
  uint16_t def;
  if (t.scheme == "http") def = 80;
  else if (t.scheme == "https") def = 443;
  else return std::nullopt;
  std::string_view auth = url.substr(sep + 3);
  size_t end = auth.find_first_of("/?#");
  if (end != std::string_view::npos) auth = auth.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  auto [host, port] = split_host_port(auth);
  t.host = std::move(host);
  t.port = port.value_or(def);
  return t;
}

// Turns each entry into one of three kinds: a "/" makes it an address range, a name that parses as
// an address makes it a single address, and the rest are domains. "*" only sets the flag, and
// parsing goes on.
NoProxy NoProxy::parse(std::string_view text_in) {
  NoProxy np;
  for (std::string_view entry : split_entries(text_in)) {
    if (entry == "*") {
      np.match_all = true;
      continue;
    }
    size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
      auto ip = IpAddr::parse(entry.substr(0, slash));
      std::string_view len_text = entry.substr(slash + 1);
      auto len = text::parse_u64(len_text);
      if (!ip || !len || *len > 255 || *len > (ip->v6 ? 128u : 32u)) continue;
      NoProxyEntry e;
      e.kind = NoProxyEntry::Kind::Cidr;
      e.ip = *ip;
      e.prefix = static_cast<unsigned>(*len);
      np.entries.push_back(std::move(e));
      continue;
    }
    auto [host_raw, port] = split_host_port(entry);
    // The port is already split off here, so "*.Example.com:8080" ends as domain "example.com"
    // with port 8080. Because the "*." is dropped, the entry also covers example.com itself.
    std::string_view host = host_raw;
    while (host.substr(0, 2) == "*.") host.remove_prefix(2);
    while (!host.empty() && host.front() == '.') host.remove_prefix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string name = text::ascii_lower(host);
    NoProxyEntry e;
    e.port = port;
    if (auto ip = IpAddr::parse(name)) {
      e.kind = NoProxyEntry::Kind::Ip;
      e.ip = *ip;
    } else {
      e.kind = NoProxyEntry::Kind::Domain;
      e.domain = std::move(name);
    }
    np.entries.push_back(std::move(e));
  }
  return np;
}

bool NoProxy::matches(std::string_view host_in, uint16_t port) const {
  if (match_all) return true;
  std::string host = normalize_host(host_in);
  // Absent for a host name. Names are not resolved, so address and range entries apply only to
  // targets written as addresses.
  auto ip = IpAddr::parse(host);
  for (const auto& e : entries) {
    switch (e.kind) {
      case NoProxyEntry::Kind::Domain:
        // This break leaves the switch only; the loop goes on to the next entry, which may still
        // match.
        if (e.port && *e.port != port) break;
        // A suffix counts only at a dot. For "example.com" (11 characters), "api.example.com" has
        // a "." at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has "d" at index 2
        // and does not.
        if (host == e.domain ||
            (host.size() > e.domain.size() && host.ends_with(e.domain) &&
             host[host.size() - e.domain.size() - 1] == '.'))
          return true;
        break;
      case NoProxyEntry::Kind::Ip:
        if (ip && ip->v6 == e.ip.v6 && *ip == e.ip && (!e.port || *e.port == port)) return true;
        break;
      case NoProxyEntry::Kind::Cidr:
        if (ip && ip->v6 == e.ip.v6 && prefix_equal(*ip, e.ip, e.prefix)) return true;
        break;
    }
  }
  return false;
}

// Takes the value apart from the outside in: scheme, path, user information, then host and port.
// The scheme may be left out, and the port stays 80 when no colon is given.
qv::Result<ProxySpec> ProxySpec::parse(std::string_view value, std::string_view var) {
  std::string_view s = text::trim_unicode(value);
  s = text::trim_trailing_slashes(s);
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = s.substr(0, sep);
    if (!text::ascii_iequal(scheme, "http"))
      return qv::fail(qv::ErrorKind::Config, cfg_error(var, "uses a " + std::string(scheme) +
                                         ":// proxy; only http:// proxies are supported (the connection "
                                         "to an https:// server stays encrypted end to end through it)"));
    s = s.substr(sep + 3);
  }
  size_t slash = s.find('/');
  // An "@" beyond the cut means a "/" stood inside the user information (an unencoded password):
  // what is left before the cut may then be part of the password and is never shown.
  bool credentials_cut = false;
  if (slash != std::string_view::npos) {
    credentials_cut = s.substr(slash).find('@') != std::string_view::npos;
    s = s.substr(0, slash);
  }
  std::optional<std::string_view> userinfo;
  std::string_view hostport = s;
  // The last "@" ends the user information, so an unencoded "@" in a password is tolerated:
  // "u:p@ss@proxy:3128" gives "u:p@ss" and "proxy:3128".
  size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = s.substr(0, at);
    hostport = s.substr(at + 1);
  }
  if (!hostport.empty() && hostport.front() == '[')
    return qv::fail(qv::ErrorKind::Config, cfg_error(var, "names an IPv6 address; give the proxy's host name instead"));
  ProxySpec parsed;
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port_text = hostport.substr(colon + 1);
    auto port = parse_port(port_text);
    // With "u:pa/ss@proxy:80" the cut at "/" leaves "u:pa", and the supposed port "pa" is really
    // part of the password. credentials_cut is then true and the message shows "***".
    if (!port)
      return qv::fail(qv::ErrorKind::Config, cfg_error(var, "has a port that is not a number: " +
                                         (credentials_cut ? std::string("\"***\"") : debug_quote(port_text))));
    parsed.port = *port;
    parsed.host = std::string(hostport.substr(0, colon));
  } else {
    parsed.host = std::string(hostport);
  }
  if (parsed.host.empty()) {
    // Show the value without its user information so that no password reaches a message. The
    // last "@" of the whole value ends it, also when an unencoded "/" stood inside it.
    std::string shown(value);
    size_t auth_start = shown.find("://");
    auth_start = auth_start == std::string::npos ? 0 : auth_start + 3;
    size_t last_at = shown.rfind('@');
    if (last_at != std::string::npos && last_at >= auth_start) shown.erase(auth_start, last_at + 1 - auth_start);
    return qv::fail(qv::ErrorKind::Config, cfg_error(var, "has no proxy host: " + debug_quote(shown)));
  }
  if (userinfo) {
    // The first colon separates the two, so a password may contain more of them. Without a colon
    // the password becomes empty rather than absent, which keeps both fields present together.
    size_t c = userinfo->find(':');
    std::string_view u = c == std::string_view::npos ? *userinfo : userinfo->substr(0, c);
    std::string_view p = c == std::string_view::npos ? std::string_view() : userinfo->substr(c + 1);
    parsed.user = percent_decode(u);
    parsed.password = percent_decode(p);
    // A literal colon cannot get here because of the split above; only an encoded "%3A" can. Basic
    // authentication joins name and password with a colon, so such a name would be split in the
    // wrong place.
    if (parsed.user->find(':') != std::string::npos)
      return qv::fail(qv::ErrorKind::Config, cfg_error(var, "has a proxy user name containing ':', which cannot be sent"));
  }
  return parsed;
}

ProxyEnv ProxyEnv::from_env() {
  ProxyEnv e;
  e.https = first_set({"HTTPS_PROXY", "https_proxy"});
  e.http = first_set({"HTTP_PROXY", "http_proxy"});
  if (auto np = first_set({"NO_PROXY", "no_proxy"})) e.no_proxy = NoProxy::parse(np->second);
  return e;
}

bool is_loopback_host(std::string_view host_in) {
  std::string host = normalize_host(host_in);
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  auto ip = IpAddr::parse(host);
  return ip && !ip->v6 && ip->bytes[0] == 127;
}

// The proxy value is parsed last on purpose: a malformed variable fails only those requests that
// would use it, while loopback and excepted targets still go direct.
qv::Result<std::optional<ProxySpec>> ProxyEnv::proxy_for(std::string_view url) const {
  auto target = url_target(url);
  if (!target) return std::optional<ProxySpec>();
  const auto& entry = target->scheme == "https" ? https : http;
  if (!entry) return std::optional<ProxySpec>();
  if (is_loopback_host(target->host)) return std::optional<ProxySpec>();
  if (no_proxy.matches(target->host, target->port)) return std::optional<ProxySpec>();
  auto parsed = ProxySpec::parse(entry->second, entry->first);
  if (!parsed) return std::move(parsed).error();
  return std::optional<ProxySpec>(std::move(parsed).value());
}

namespace proxy_env {
const ProxyEnv& env() {
  // Initialization of a local static is thread-safe, so concurrent first calls read the
  // environment once. Later changes to the variables have no effect here.
  static const ProxyEnv value = ProxyEnv::from_env();
  return value;
}
}  // namespace proxy_env

}  // namespace net
