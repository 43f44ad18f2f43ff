#include "sender/sender.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "sender/nodes.h"
#include "sender/reply.h"

namespace kestrin::sender {
namespace {

// What a node may spend of the time left when `nodes` nodes, itself
// included, are still to be tried: an equal part, so that a node that does
// not answer leaves the others theirs. The last node has all that is left.
Deadline shareOf(const Deadline& deadline, std::size_t nodes) {
  if (nodes <= 1) return deadline;
  const auto now = Deadline::Clock::now();
  if (deadline.At <= now) return deadline;
  const auto share = (deadline.At - now) / static_cast<long>(nodes);
  return Deadline{now + share, std::chrono::ceil<std::chrono::milliseconds>(share)};
}

// The first node of `host` that takes a connection; when none does, the
// failure names each node's, in order (one node's alone when host names one).
std::expected<std::unique_ptr<Stream>, Error> dialFirst(Transport& transport, std::string_view host,
                                                        std::int64_t port,
                                                        const Deadline& deadline) {
  const std::vector<std::string> nodes = NodeAddresses(host, port);
  std::string failures;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto stream = transport.Dial(nodes[i], shareOf(deadline, nodes.size() - i));
    if (stream) return stream;
    if (nodes.size() == 1) return stream;
    failures.append(failures.empty() ? "" : "; ").append(stream.error().Message());
  }
  return std::unexpected(Error(std::move(failures), Error::Kind::Unreachable));
}

// Reads the reply until the stream says it is done, the peer closes, or `cap`
// bytes have come.
std::expected<std::string, Error> readReply(Stream& stream, const Deadline& deadline,
                                            std::size_t cap) {
  std::string reply;
  char buffer[16 * 1024];
  while (reply.size() < cap && !stream.ReplyDone(reply)) {
    const std::size_t want = std::min(sizeof buffer, cap - reply.size());
    const auto n = stream.Read(std::span<char>(buffer, want), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    reply.append(buffer, *n);
  }
  return reply;
}

}  // namespace

std::expected<std::string, Error> Exchange(Transport& transport, std::string_view host,
                                           std::int64_t port, const SenderRequest& request,
                                           const Deadline& deadline, std::size_t replyCap) {
  auto stream = dialFirst(transport, host, port, deadline);
  if (!stream) return std::unexpected(std::move(stream.error()));
  Stream& s = **stream;
  if (auto started = s.Start(deadline); !started) return std::unexpected(started.error());
  if (auto written = s.Write(Frame(request), deadline); !written) {
    return std::unexpected(written.error());
  }
  auto reply = readReply(s, deadline, replyCap);
  if (reply) s.Close();
  return reply;
}

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Limits& limits) const {
  return Deliver(request, Deadline::After(limits.Request), limits.ReplyCap);
}

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Deadline& deadline,
                                                        std::size_t replyCap) const {
  // The TLS settings and keys first: nothing is connected, let alone sent in
  // the clear, when they cannot work.
  auto transport = MakeTransport(Tls);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return Exchange(**transport, Host, Port, request, deadline, replyCap);
}

std::expected<TrapperAnswer, Error> AskTrapper(std::string_view address, const Limits& limits,
                                               const tls::Settings& tls) {
  auto transport = MakeTransport(tls);
  if (!transport) return std::unexpected(std::move(transport.error()));
  const Deadline deadline = Deadline::After(limits.Request);
  auto stream = (*transport)->Dial(address, deadline);
  if (!stream) return std::unexpected(std::move(stream.error()));
  Stream& s = **stream;
  if (auto started = s.Start(deadline); !started) return std::unexpected(started.error());
  TrapperAnswer answer{s.Peer(), std::nullopt};
  if (auto written = s.Write(Frame(MakeRequest({})), deadline); !written) {
    answer.NotTrapper = written.error();
    return answer;
  }
  auto reply = readReply(s, deadline, limits.ReplyCap);
  if (!reply) {
    answer.NotTrapper = std::move(reply.error());
    return answer;
  }
  s.Close();
  answer.NotTrapper = NotTrapperReply(*reply);
  return answer;
}

}  // namespace kestrin::sender
