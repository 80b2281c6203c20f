#pragma once
// The proxy decision: which HTTP proxy, if any, a request to a target URL goes through, from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either case) read once per process. Only plain-http
// proxies are supported; https targets are tunnelled through them with CONNECT.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace net {

// First words of every failure caused by the proxy variables or the extra-roots file.
inline constexpr std::string_view INVALID_NETWORK_CONFIG = "invalid network configuration";

// An IPv4 or IPv6 address in network byte order.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool operator==(const IpAddr&) const = default;
  // A complete dotted IPv4 address, else a complete IPv6 address (no brackets, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
};

// One exception of NO_PROXY.
struct NoProxyEntry {
  enum class Kind { Domain, Ip, Cidr };
  Kind kind = Kind::Domain;
  std::string domain;              // Domain: lower case, no leading "*." or ".", no trailing "."
  IpAddr ip;                       // Ip and Cidr
  unsigned prefix = 0;             // Cidr
  std::optional<uint16_t> port;    // Domain and Ip
};

// The exception list.
struct NoProxy {
  std::vector<NoProxyEntry> entries;
  bool match_all = false;

  // Parses NO_PROXY's text; unparsable entries are dropped.
  static NoProxy parse(std::string_view text);
  // Whether a request to host:port goes direct.
  bool matches(std::string_view host, uint16_t port) const;
};

// A parsed proxy. User name and password are both present or both absent (percent-decoded).
struct ProxySpec {
  std::string host;
  uint16_t port = 80;
  std::optional<std::string> user;
  std::optional<std::string> password;

  // Parses a proxy variable's value; errors begin with "invalid network configuration: " and
  // name the variable, never the password.
  static qv::Result<ProxySpec> parse(std::string_view value, std::string_view var_name);
};

// Scheme ("http"/"https", lower case), host as written (IPv6 brackets removed) and port
// (explicit, else the scheme's default).
struct Target {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
};

// The proxy environment of a process.
struct ProxyEnv {
  NoProxy no_proxy;
  std::optional<std::pair<std::string, std::string>> https;  // variable name, value as set
  std::optional<std::pair<std::string, std::string>> http;

  // Reads the variables now.
  static ProxyEnv from_env();
  // None: go direct. Loopback targets and NO_PROXY matches always go direct; an https target
  // never falls back to the http entry.
  qv::Result<std::optional<ProxySpec>> proxy_for(std::string_view url) const;
};

namespace proxy_env {
// The process's proxy environment, read on first use and kept until the process ends.
const ProxyEnv& env();
}  // namespace proxy_env

// The target of a URL; absent without "://" or for a scheme other than http and https.
std::optional<Target> url_target(std::string_view url);
// Strips "[" at the start, "]" and "." at the end, lower-cases ASCII letters.
std::string normalize_host(std::string_view host);
// True for "localhost" and its subdomains, 127.0.0.0/8 and ::1 (the host of a URL as written).
bool is_loopback_host(std::string_view host);
// "host:port", "[v6]:port", bare IPv6 or host; a port is 1+ digits (optional "+") up to 65535.
std::pair<std::string, std::optional<uint16_t>> split_host_port(std::string_view text);
// "%XX" becomes that byte; other "%" stay; the result is lossy UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace net
