/*
 * Builds the certificate store used to verify TLS peers. The built-in roots go in first, then the
 * operating system's, then those of QUORVANE_CA_BUNDLE. The first two sources are read leniently
 * and skip what they cannot use, whereas any problem in the extra bundle fails the whole build. A
 * set of DER texts shared by the lenient steps spares parsing the same certificate twice.
 * OpenSSL's per-thread error queue is state shared by all steps, so it is drained or cleared
 * around them.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "net/proxy.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace net {

namespace fs = std::filesystem;

namespace {

// Empties the thread's error queue, oldest entry first, and joins the reasons. The result is never
// empty, which add_extra_roots uses to tell failure from success.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    // Keep the reason text, which is what a reader needs; the library prefix is noise.
    const char* reason = ERR_reason_error_string(e);
    out += reason ? reason : buf;
    e = ERR_get_error();
  }
  return out.empty() ? "unknown error" : out;
}

// Parses DER as one certificate; the whole input must be consumed.
X509* parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it read, so a p short of the end means trailing bytes. A returned
  // certificate belongs to the caller, who must free it.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Adds every parsable certificate of a PEM text that `seen` does not hold yet; returns the count
// added (others skipped). Parsing a certificate is the costly part of building the trust (its
// key is decoded), and the system bundle mostly repeats the built-in roots.
size_t add_pem_leniently(X509_STORE* store, std::string_view pem, std::set<std::string>& seen, std::string* error) {
  auto ders = pem_certificates(pem);
  if (!ders) {
    if (error) *error = ders.error().to_string();
    return 0;
  }
  size_t n = 0;
  for (auto& der : *ders) {
    // A certificate seen before is counted without being parsed or added again. A system bundle
    // that only repeats built-in roots thus still gives a count above zero, and build() does not
    // report the system store as unreadable.
    if (!seen.insert(der).second) {
      ++n;
      continue;
    }
    X509* cert = parse_der(der);
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  // Skipped certificates may leave entries in the error queue; a later openssl_error() would
  // report them as its own cause.
  ERR_clear_error();
  return n;
}

// The platform's roots on Linux: SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the
// system bundle. Errors are collected; certificates that do not parse are skipped.
size_t load_os_roots(X509_STORE* store, std::set<std::string>& seen, std::vector<std::string>& errors) {
  auto file_var = env::get("SSL_CERT_FILE");
  auto dir_var = env::get("SSL_CERT_DIR");
  size_t added = 0;
  auto load_file = [&](const fs::path& path) {
    auto text = files::read_file(path);
    if (!text) {
      errors.push_back("could not load PEM file " + path.string() + ": " + text.error().chain().back());
      return;
    }
    std::string err;
    // The lambda adds to the shared count and error list instead of failing, so one unreadable
    // file does not stop the others.
    added += add_pem_leniently(store, *text, seen, &err);
    if (!err.empty()) errors.push_back(path.string() + ": " + err);
  };
  // An empty variable counts as unset. Once either has a value, the system bundles below are not
  // tried, even if nothing could be loaded from the named places.
  if ((file_var && !file_var->empty()) || (dir_var && !dir_var->empty())) {
    if (file_var && !file_var->empty()) load_file(*file_var);
    if (dir_var && !dir_var->empty()) {
      // SSL_CERT_DIR may name several folders separated by colons. Only regular files directly
      // inside each are read, without descending into subfolders.
      for (auto part : text::split(*dir_var, ':')) {
        if (part.empty()) continue;
        std::error_code ec;
        fs::directory_iterator it(fs::path(std::string(part)), ec);
        if (ec) {
          errors.push_back("could not read certificate folder " + std::string(part) + ": " + ec.message());
          continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) break;
          std::error_code fec;
          if (fs::is_regular_file(it->path(), fec)) load_file(it->path());
        }
      }
    }
    return added;
  }
  static const char* const CANDIDATES[] = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",            "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  for (const char* c : CANDIDATES) {
    std::error_code ec;
    // The first path that exists is the only one loaded, even when reading it fails; the list is
    // ordered by preference.
    if (fs::exists(c, ec)) {
      load_file(c);
      break;
    }
  }
  return added;
}

std::string cfg(const std::string& rest) { return std::string(INVALID_NETWORK_CONFIG) + ": " + rest; }

// Adds the extra roots; every problem is a failure of the whole trust.
qv::Result<size_t> add_extra_roots(X509_STORE* store, const std::string& path) {
  const std::string var = "QUORVANE_CA_BUNDLE=" + path;
  auto text = files::read_file(path);
  if (!text) return qv::fail(cfg(var + " cannot be read: " + text.error().chain().back()));
  auto ders = pem_certificates(*text);
  if (!ders) return qv::fail(cfg(var + " is not a valid PEM bundle: " + ders.error().to_string()));
  if (ders->empty())
    return qv::fail(cfg(var + " contains no certificates (expected one or more -----BEGIN CERTIFICATE----- blocks)"));
  size_t n = 0;
  for (const auto& der : *ders) {
    // Counted before parsing so that the error gives the position of the bad block in the bundle,
    // starting at 1.
    ++n;
    X509* cert = parse_der(der);
    std::string why;
    if (!cert) {
      why = openssl_error();
    } else if (X509_STORE_add_cert(store, cert) != 1) {
      why = openssl_error();
    }
    // The store takes its own reference when it accepts a certificate, so this one is released on
    // success and failure alike.
    if (cert) X509_free(cert);
    if (!why.empty())
      return qv::fail(cfg("certificate " + std::to_string(n) + " in " + var + " is not a usable CA certificate: " + why));
  }
  ERR_clear_error();
  return n;
}

}  // namespace

TlsTrust::~TlsTrust() {
  if (store) X509_STORE_free(store);
}

qv::Result<std::vector<std::string>> pem_certificates(std::string_view pem) {
  std::vector<std::string> out;
  // The memory BIO reads from pem directly without copying it, so that text must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return qv::fail("out of memory");
  // An entry left by earlier work could be mistaken below for the reason why reading stopped.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of blocks is reported as "no start line", so this is the normal end of the
      // loop. A text without any block therefore gives an empty list, not an error.
      bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      if (at_end || e == 0) {
        ERR_clear_error();
        break;
      }
      std::string why = openssl_error();
      BIO_free(bio);
      return qv::fail(why);
    }
    if (std::string_view(name) == "CERTIFICATE")
      out.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    // PEM_read_bio allocates all three buffers for each block, so they are freed for skipped kinds
    // too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

namespace tls_config {

Value build() {
  std::optional<std::string> extra;
  if (const char* raw = std::getenv("QUORVANE_CA_BUNDLE")) {
    // The lossy copy serves only the test for blankness. The path itself keeps its raw bytes,
    // since a Linux file name need not be valid UTF-8.
    std::string lossy = utf8::lossy(raw);
    if (!text::trim(lossy).empty()) extra = std::string(raw);
  }
  // From here on the shared pointer owns the store, so each early return below frees it through
  // ~TlsTrust.
  auto trust = std::make_shared<TlsTrust>();
  trust->store = X509_STORE_new();
  if (!trust->store) return qv::fail("TLS set-up failed: out of memory");
  std::set<std::string> seen;
  trust->builtin_roots = add_pem_leniently(trust->store, builtin_roots_pem(), seen, nullptr);
  std::vector<std::string> errors;
  trust->os_roots = load_os_roots(trust->store, seen, errors);
  // Errors are reported only if no system root was found at all; the build then goes on with the
  // other sources. Only the first error is printed.
  if (trust->os_roots == 0 && !errors.empty()) {
    std::fprintf(stderr,
                 "quorvane: the operating system certificate store could not be read (%s); using the bundled roots%s\n",
                 errors.front().c_str(), extra ? " and QUORVANE_CA_BUNDLE" : "");
  }
  if (extra) {
    auto n = add_extra_roots(trust->store, *extra);
    if (!n) return qv::fail(qv::ErrorKind::Config, n.error().to_string());
    trust->extra_roots = *n;
  }
  return std::shared_ptr<const TlsTrust>(std::move(trust));
}

const Value& tls() {
  // A failed build is kept as well: every later call returns the same error without trying again.
  static const Value value = build();
  return value;
}

}  // namespace tls_config

}  // namespace net
