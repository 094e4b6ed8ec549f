#pragma once
// The companion's TLS identity: a self-signed ECDSA P-256 certificate and its
// PKCS#8 key, made once and kept in the secret store as JSON
// {"certificate": base64 DER, "private_key": base64 DER}, the server's TLS
// configuration built from it (TLS 1.2 and 1.3 only), and the certificate's
// SHA-256 fingerprint that the pairing URL carries.

#include "common/result.h"

#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace qm::companion {

class CompanionSecretStore;

inline constexpr std::size_t MAX_IDENTITY_BYTES = 2'400;

struct CompanionTlsIdentity {
    std::shared_ptr<ssl_ctx_st> context;  // the TLS server configuration
    std::string fingerprint;              // 64 lower-case hexadecimal digits
};

// A new identity's JSON text, or the failure text of the step that failed.
Result<std::string, std::string> create_identity_json();

// Checks a stored identity and builds the TLS configuration from it.
Result<CompanionTlsIdentity, std::string> check_identity(std::string_view identity_json);

// Loads the stored identity, or makes and saves one when the store has none,
// then checks it.
Result<CompanionTlsIdentity, std::string> obtain_companion_identity(CompanionSecretStore& store);

}  // namespace qm::companion
