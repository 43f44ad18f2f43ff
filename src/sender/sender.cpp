#include "sender/sender.h"

#include "sender/address.h"
#include "sender/tcp.h"

namespace kestrin::sender {

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Limits& limits) const {
  return Deliver(request, Deadline::After(limits.Request), limits.ReplyCap);
}

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Deadline& deadline,
                                                        std::size_t replyCap) const {
  const std::string address = Host + ":" + std::to_string(Port);
  const auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string peer = EndpointText(*endpoint);

  const auto socket = Connect(*endpoint, peer, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (auto written = WriteAll(socket->Fd(), Frame(request), peer, deadline); !written) {
    return std::unexpected(written.error());
  }
  return ReadReply(socket->Fd(), peer, deadline, replyCap);
}

std::expected<std::string, Error> Reach(std::string_view address, const Limits& limits) {
  const Deadline deadline = Deadline::After(limits.Request);
  const auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string peer = EndpointText(*endpoint);
  if (const auto socket = Connect(*endpoint, peer, deadline); !socket) {
    return std::unexpected(socket.error());
  }
  return peer;
}

}  // namespace kestrin::sender
