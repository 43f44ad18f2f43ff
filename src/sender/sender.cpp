#include "sender/sender.h"

#include "sender/address.h"
#include "sender/secure.h"
#include "sender/tcp.h"

namespace kestrin::sender {

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Limits& limits, bool* refused) const {
  return Deliver(request, Deadline::After(limits.Request), limits.ReplyCap, refused);
}

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Deadline& deadline,
                                                        std::size_t replyCap, bool* refused) const {
  // The TLS settings and keys first: nothing is connected, let alone sent in
  // the clear, when they cannot work.
  auto session = PrepareTls(Tls);
  if (!session) {
    if (refused != nullptr) *refused = session.error().Refused;
    return std::unexpected(session.error().Why);
  }
  const std::string address = Host + ":" + std::to_string(Port);
  const auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string peer = EndpointText(*endpoint);

  const auto socket = Connect(*endpoint, peer, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (*session) {
    auto reply = ExchangeTls(**session, socket->Fd(), Frame(request), peer, deadline, replyCap);
    if (!reply) {
      if (refused != nullptr) *refused = reply.error().Refused;
      return std::unexpected(reply.error().Why);
    }
    return std::move(*reply);
  }
  if (auto written = WriteAll(socket->Fd(), Frame(request), peer, deadline); !written) {
    return std::unexpected(written.error());
  }
  return ReadReply(socket->Fd(), peer, deadline, replyCap);
}

std::expected<std::string, Error> Reach(std::string_view address, const Limits& limits,
                                        const tls::Settings& tls) {
  auto session = PrepareTls(tls);
  if (!session) return std::unexpected(session.error().Why);
  const Deadline deadline = Deadline::After(limits.Request);
  const auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string peer = EndpointText(*endpoint);
  const auto socket = Connect(*endpoint, peer, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (*session) {
    if (auto shaken = HandshakeOnly(**session, socket->Fd(), peer, deadline); !shaken) {
      return std::unexpected(shaken.error().Why);
    }
  }
  return peer;
}

}  // namespace kestrin::sender
