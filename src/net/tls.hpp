#pragma once
// The process's TLS trust: built-in public roots, the operating system's roots and the extra
// roots named by QUORVANE_CA_BUNDLE, collected once per process into one shared store.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;

namespace net {

// A built root store (shared, read-only after building).
struct TlsTrust {
  X509_STORE* store = nullptr;  // owned; handed to each TLS connection by reference count
  size_t builtin_roots = 0;
  size_t os_roots = 0;
  size_t extra_roots = 0;
  ~TlsTrust();
};

namespace tls_config {
// The process's trust, or the kept text of the failure that prevented building it.
using Value = std::variant<std::shared_ptr<const TlsTrust>, qv::Error>;
// Built on first use and never rebuilt.
const Value& tls();
// Builds a fresh trust from the current environment (what `tls()` keeps on its first call).
Value build();
}  // namespace tls_config

// The PEM text of the public roots compiled into the program.
std::string_view builtin_roots_pem();

// Every "CERTIFICATE" block of a PEM text, as DER, in order; blocks of other kinds are skipped.
// An error carries the reader's description of a malformed block.
qv::Result<std::vector<std::string>> pem_certificates(std::string_view pem);

}  // namespace net
