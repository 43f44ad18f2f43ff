// The part of GnuTLS that the TLS module calls, as one table of entry points.
//
// Only the module's own sources include this header: the rest of the program
// never sees a GnuTLS type. How the table is filled is fixed when the program
// is built (KESTRIN_TLS_LINK): looked up in libgnutls.so.30 when a run first
// needs TLS ("dlopen", the default, so that a run without TLS maps no part of
// GnuTLS), or taken from GnuTLS linked into the program ("shared", for the
// bench's comparison of the linkages).
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <expected>

#include "util/error.h"

namespace kestrin::tls {

// Every GnuTLS function the module uses.
#define KESTRIN_GNUTLS_FUNCTIONS(X)             \
  X(gnutls_init)                                \
  X(gnutls_deinit)                              \
  X(gnutls_priority_init2)                      \
  X(gnutls_priority_deinit)                     \
  X(gnutls_priority_set)                        \
  X(gnutls_credentials_set)                     \
  X(gnutls_credentials_clear)                   \
  X(gnutls_psk_allocate_client_credentials)     \
  X(gnutls_psk_free_client_credentials)         \
  X(gnutls_psk_set_client_credentials)          \
  X(gnutls_certificate_allocate_credentials)    \
  X(gnutls_certificate_free_credentials)        \
  X(gnutls_certificate_set_flags)               \
  X(gnutls_certificate_set_x509_trust_mem)      \
  X(gnutls_certificate_set_x509_crl_mem)        \
  X(gnutls_certificate_set_x509_key)            \
  X(gnutls_certificate_get_peers)               \
  X(gnutls_session_set_verify_cert)             \
  X(gnutls_session_get_verify_cert_status)      \
  X(gnutls_x509_crt_init)                       \
  X(gnutls_x509_crt_import)                     \
  X(gnutls_x509_crt_list_import2)               \
  X(gnutls_x509_crt_deinit)                     \
  X(gnutls_x509_crt_get_key_id)                 \
  X(gnutls_x509_crt_get_issuer)                 \
  X(gnutls_x509_crt_get_subject)                \
  X(gnutls_x509_dn_get_rdn_ava)                 \
  X(gnutls_x509_dn_oid_name)                    \
  X(gnutls_x509_privkey_init)                   \
  X(gnutls_x509_privkey_import2)                \
  X(gnutls_x509_privkey_get_key_id)             \
  X(gnutls_x509_privkey_deinit)                 \
  X(gnutls_transport_set_ptr)                   \
  X(gnutls_transport_set_vec_push_function)     \
  X(gnutls_transport_set_pull_function)         \
  X(gnutls_transport_set_pull_timeout_function) \
  X(gnutls_handshake_set_hook_function)         \
  X(gnutls_session_set_ptr)                     \
  X(gnutls_session_get_ptr)                     \
  X(gnutls_protocol_get_version)                \
  X(gnutls_handshake)                           \
  X(gnutls_record_send)                         \
  X(gnutls_record_recv)                         \
  X(gnutls_record_get_direction)                \
  X(gnutls_bye)                                 \
  X(gnutls_error_is_fatal)                      \
  X(gnutls_strerror)                            \
  X(gnutls_alert_get)                           \
  X(gnutls_alert_get_name)

struct Api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name, declared here
#define KESTRIN_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
  KESTRIN_GNUTLS_FUNCTIONS(KESTRIN_GNUTLS_MEMBER)
#undef KESTRIN_GNUTLS_MEMBER
  // GnuTLS's deallocator is a variable, not a function.
  gnutls_free_function* free = nullptr;
};

// The table, filled on the first call; later calls give the same table or
// the same failure. Fails when libgnutls.so.30 cannot be loaded or lacks a
// function. GnuTLS initialises itself as it is loaded.
std::expected<const Api*, Error> LoadApi();

}  // namespace kestrin::tls
