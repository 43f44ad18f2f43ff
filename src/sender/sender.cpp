#include "sender/sender.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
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

// Whether a failure on a connection that a node took lets the request go on
// to the next node: the node closed or reset it before any byte of a reply,
// in the handshake, while the request was written or after. Such a node has
// stored nothing, or values that the next node stores again with the same
// clock and ns, which the cluster's one database keeps once. A node that ran
// out of time may still be storing them, and one that refused our keys
// stands for the cluster: the request stays with either.
bool passesOn(const Error& failure) {
  return failure.Is(Error::Kind::Unreachable) && failure.Errno() != ETIMEDOUT;
}

// What one node made of the request: its reply, or why none came; and
// whether the request may go on to the next node. An empty reply is a node
// that closed without a byte of one.
struct Attempt {
  std::expected<std::string, Error> Reply;
  bool PassOn = false;
};

// Reads the reply until the stream says it is done, the peer closes, or
// `cap` bytes have come, into `reply`.
std::optional<Error> readReply(Stream& stream, const Deadline& deadline, std::size_t cap,
                               std::string& reply) {
  char buffer[16 * 1024];
  while (reply.size() < cap && !stream.ReplyDone(reply)) {
    const std::size_t want = std::min(sizeof buffer, cap - reply.size());
    const auto n = stream.Read(std::span<char>(buffer, want), deadline);
    if (!n) return n.error();
    if (*n == 0) break;
    reply.append(buffer, *n);
  }
  return std::nullopt;
}

Attempt exchangeOn(Stream& stream, const SenderRequest& request, const Deadline& deadline,
                   std::size_t cap) {
  if (auto started = stream.Start(deadline); !started) {
    return {std::unexpected(started.error()), passesOn(started.error())};
  }
  if (auto written = stream.Write(Frame(request), deadline); !written) {
    return {std::unexpected(written.error()), passesOn(written.error())};
  }
  std::string reply;
  if (auto failed = readReply(stream, deadline, cap, reply)) {
    // Part of a reply: the node has the request.
    return {std::unexpected(std::move(*failed)), reply.empty() && passesOn(*failed)};
  }
  stream.Close();
  const bool empty = reply.empty();
  return {std::move(reply), empty};
}

// Why a node that took the connection gave nothing: it closed it before
// any byte of a reply.
std::string closedWithoutReply(const std::string& peer) {
  return "read from " + peer + ": the server closed the connection without a reply";
}

// The request over one connection to `address`; an empty reply is an
// outage there.
Attempt exchangeAt(Transport& transport, std::string_view address, const SenderRequest& request,
                   const Deadline& deadline, std::size_t cap) {
  auto stream = transport.Dial(address, deadline);
  if (!stream) {
    const bool passOn = stream.error().Is(Error::Kind::Unreachable);
    return {std::unexpected(std::move(stream.error())), passOn};
  }
  Attempt attempt = exchangeOn(**stream, request, deadline, cap);
  if (attempt.Reply && attempt.Reply->empty()) {
    attempt.Reply =
        std::unexpected(Error(closedWithoutReply((*stream)->Peer()), Error::Kind::Unreachable));
  }
  return attempt;
}

// The request to the first node of `host` that takes it (see ExchangeVia).
std::expected<std::string, Error> exchangeNodes(Transport& transport, std::string_view host,
                                                std::int64_t port, const SenderRequest& request,
                                                const Deadline& deadline, std::size_t replyCap) {
  const std::vector<std::string> nodes = NodeAddresses(host, port);
  std::string failures;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto stream = transport.Dial(nodes[i], shareOf(deadline, nodes.size() - i));
    if (!stream) {
      if (nodes.size() == 1) return std::unexpected(std::move(stream.error()));
      failures.append(failures.empty() ? "" : "; ").append(stream.error().Message());
      continue;
    }
    Attempt attempt = exchangeOn(**stream, request, deadline, replyCap);
    // One server's answer, whatever it is, is the caller's to judge.
    if (!attempt.PassOn || nodes.size() == 1) return std::move(attempt.Reply);
    failures.append(failures.empty() ? "" : "; ")
        .append(attempt.Reply ? closedWithoutReply((*stream)->Peer())
                              : attempt.Reply.error().Message());
  }
  return std::unexpected(Error(std::move(failures), Error::Kind::Unreachable));
}

}  // namespace

Exchanged ExchangeVia(Transport& transport, std::string_view host, std::int64_t port,
                      const SenderRequest& request, const Deadline& deadline, std::size_t replyCap,
                      const std::optional<Redirect>& start) {
  Exchanged result{std::unexpected(Error("no exchange")), std::nullopt, false};
  std::optional<Redirect> at = start;
  std::vector<std::string> met;  // the addresses redirected to, in order
  std::string chain;             // for messages: "nodes -> a -> b"
  int redirects = 0;
  for (;;) {
    const bool fromStart = at && start && redirects == 0;
    if (at) {
      chain.append(chain.empty() ? "" : " -> ").append(at->Address);
      const Deadline share = fromStart ? shareOf(deadline, 2) : deadline;
      Attempt attempt = exchangeAt(transport, at->Address, request, share, replyCap);
      if (fromStart && attempt.PassOn) {
        // The proxy remembered is gone: the nodes say where the host is now.
        result.StartLost = true;
        at.reset();
        chain.clear();
        continue;
      }
      if (!attempt.Reply) {
        result.Reply =
            std::unexpected(attempt.Reply.error().Prefixed("redirected to " + at->Address + ": "));
        return result;
      }
      result.Reply = std::move(attempt.Reply);
    } else {
      chain.append(chain.empty() ? "" : " -> ").append(host);
      result.Reply = exchangeNodes(transport, host, port, request, deadline, replyCap);
      if (!result.Reply) return result;
    }
    auto redirect = ReadRedirect(*result.Reply);
    if (!redirect || !*redirect) {
      // A reply to judge, or a redirect that cannot be followed.
      result.Landed = at;
      return result;
    }
    if (fromStart) result.StartLost = true;
    if (++redirects > kMaxRedirects) {
      result.Reply =
          std::unexpected(Error("zabbix redirect: more than " + std::to_string(kMaxRedirects) +
                                    " redirects (" + chain + " -> " + RedirectText(**redirect) +
                                    "), not followed further: kept for the "
                                    "configured nodes",
                                Error::Kind::Unreachable));
      return result;
    }
    if ((*redirect)->Reset) {
      at.reset();
      continue;
    }
    if (std::find(met.begin(), met.end(), (*redirect)->Address) != met.end()) {
      result.Reply =
          std::unexpected(Error("zabbix redirect loop (" + chain + " -> " + (*redirect)->Address +
                                    "), not followed further: kept for the "
                                    "configured nodes",
                                Error::Kind::Unreachable));
      return result;
    }
    met.push_back((*redirect)->Address);
    at = std::move(**redirect);
  }
}

std::expected<TrapperAnswer, Error> AskTrapper(Transport& transport, std::string_view address,
                                               const Deadline& deadline, std::size_t replyCap) {
  auto stream = transport.Dial(address, deadline);
  if (!stream) return std::unexpected(std::move(stream.error()));
  Stream& s = **stream;
  if (auto started = s.Start(deadline); !started) return std::unexpected(started.error());
  TrapperAnswer answer{s.Peer(), std::nullopt};
  if (auto written = s.Write(Frame(MakeRequest({})), deadline); !written) {
    answer.NotTrapper = written.error();
    return answer;
  }
  std::string reply;
  if (auto failed = readReply(s, deadline, replyCap, reply)) {
    answer.NotTrapper = std::move(*failed);
    return answer;
  }
  s.Close();
  answer.NotTrapper = NotTrapperReply(reply);
  return answer;
}

}  // namespace kestrin::sender
