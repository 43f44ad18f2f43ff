// The part of OpenSSL that the TLS module calls, as one table of entry points.
//
// Only the module's own sources include this header: the rest of the program
// never sees an OpenSSL type. How the table is filled is fixed when the
// program is built (KESTRIN_TLS_LINK): looked up in libssl.so.3 when a run
// first needs TLS ("dlopen", the default, so that a run without TLS maps no
// part of OpenSSL), or taken from OpenSSL linked into the program ("linked",
// with its static archives or its shared libraries).
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <expected>

#include "util/error.h"

namespace kestrin::tls {

// Every OpenSSL function the module uses. A macro of OpenSSL's that wraps a
// call (SSL_CTX_set_min_proto_version, BIO_get_mem_data, ...) is spelled out
// through the function it wraps, so that no call escapes the table.
#define KESTRIN_OPENSSL_FUNCTIONS(X)    \
  X(OPENSSL_init_ssl)                   \
  X(OPENSSL_cleanse)                    \
  X(TLS_client_method)                  \
  X(SSL_CTX_new)                        \
  X(SSL_CTX_free)                       \
  X(SSL_CTX_up_ref)                     \
  X(SSL_CTX_ctrl)                       \
  X(SSL_CTX_set_options)                \
  X(SSL_CTX_set_cipher_list)            \
  X(SSL_CTX_set_ciphersuites)           \
  X(SSL_CTX_set_psk_client_callback)    \
  X(SSL_CTX_load_verify_locations)      \
  X(SSL_CTX_set_verify)                 \
  X(SSL_CTX_get_cert_store)             \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_PrivateKey_file)        \
  X(SSL_CTX_check_private_key)          \
  X(X509_STORE_add_lookup)              \
  X(X509_LOOKUP_file)                   \
  X(X509_load_crl_file)                 \
  X(X509_STORE_set_flags)               \
  X(SSL_new)                            \
  X(SSL_free)                           \
  X(SSL_set_fd)                         \
  X(SSL_set_ex_data)                    \
  X(SSL_get_ex_data)                    \
  X(SSL_set_info_callback)              \
  X(SSL_connect)                        \
  X(SSL_write)                          \
  X(SSL_read)                           \
  X(SSL_shutdown)                       \
  X(SSL_get_error)                      \
  X(SSL_get_state)                      \
  X(SSL_get_verify_result)              \
  X(SSL_get1_peer_certificate)          \
  X(SSL_alert_desc_string_long)         \
  X(X509_verify_cert_error_string)      \
  X(X509_free)                          \
  X(X509_get_issuer_name)               \
  X(X509_get_subject_name)              \
  X(X509_NAME_print_ex)                 \
  X(BIO_new)                            \
  X(BIO_s_mem)                          \
  X(BIO_ctrl)                           \
  X(BIO_free)                           \
  X(ERR_get_error)                      \
  X(ERR_peek_last_error)                \
  X(ERR_error_string_n)                 \
  X(ERR_clear_error)

struct Api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name, declared here
#define KESTRIN_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  KESTRIN_OPENSSL_FUNCTIONS(KESTRIN_OPENSSL_MEMBER)
#undef KESTRIN_OPENSSL_MEMBER
};

// The table, filled and OpenSSL initialised on the first call; later calls
// give the same table or the same failure. Fails when libssl.so.3 cannot be
// loaded or lacks a function.
std::expected<const Api*, Error> LoadApi();

}  // namespace kestrin::tls
