// The second way a request's bytes travel over the connection to the
// server, beside plain TCP: inside a TLS session, when the settings ask for
// one (TLSConnect psk or cert).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tls/session.h"
#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::sender {

// How a delivery failed, for callers that keep what did not arrive: Refused
// when the server was reached but one side refused the other (a pre-shared
// key or certificate that is wrong, a server certificate that does not
// match, a setting that cannot work), so that a later try would meet the
// same; otherwise the server could not be reached.
struct Failure {
  Error Why;
  bool Refused = false;
};

// A TLS session prepared from `settings` before anything is connected, or
// nothing when they ask for none (TLSConnect unencrypted or unset). A
// setting that cannot work is a refused failure that names its key.
std::expected<std::optional<tls::Session>, Failure> PrepareTls(const tls::Settings& settings);

// Runs the handshake on `fd`, a connected non-blocking socket to `peer`,
// writes `frame`, and reads the reply until it is whole, the server closes,
// or `cap` bytes have come; all before `deadline`.
std::expected<std::string, Failure> ExchangeTls(tls::Session& session, int fd,
                                                std::string_view frame, std::string_view peer,
                                                const Deadline& deadline, std::size_t cap);

// Only the handshake, then the end of the session: whether the server takes
// our credentials and we take its certificate. Nothing is sent.
std::expected<void, Failure> HandshakeOnly(tls::Session& session, int fd, std::string_view peer,
                                           const Deadline& deadline);

}  // namespace kestrin::sender
