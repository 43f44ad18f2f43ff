// The sender's TLS path as far as it goes without a TLS server: settings
// that cannot work stop the delivery before anything is connected, and the
// failure counts as refused; a server that answers in the clear is no TLS
// server. The handshakes themselves are tested in the TLS module and end
// to end against Zabbix's server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "receiver.h"
#include "sender/real_transport.h"

namespace kestrin::sender {
namespace {

using testing::Receiver;

const SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100}}, 101};

TEST(SecureDeliverTest, SettingsThatCannotWorkSendNothing) {
  const struct {
    const char* name;
    tls::Settings settings;
    const char* says;
  } cases[] = {
      {"unknown mode", {.TLSConnect = "tls"}, "TLSConnect: invalid value \"tls\""},
      {"no key file",
       {.TLSConnect = "psk", .TLSPSKIdentity = "id", .TLSPSKFile = "/nonexistent/k.psk"},
       "TLSPSKFile: open /nonexistent/k.psk: no such file or directory"},
      {"key of the other mode", {.TLSPSKFile = "k.psk"}, "TLSPSKFile: set, but TLSConnect"},
  };
  for (const auto& c : cases) {
    Receiver receiver;
    const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest, Limits{}, c.settings);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().Message().rfind(c.says, 0), 0u)
        << c.name << ": " << reply.error().Message();
    EXPECT_TRUE(reply.error().Is(Error::Kind::Refused)) << c.name;
    EXPECT_TRUE(receiver.Finish().empty()) << c.name << ": nothing may be connected";
  }
}

TEST(SecureDeliverTest, PlainServerIsNoTlsServer) {
  // A server that answers a ClientHello in the clear: the handshake fails,
  // and the frame is never sent, encrypted or not.
  Receiver receiver(Receiver::Mode::kReply);
  const std::string dir = ::testing::TempDir();
  const std::string key = dir + "kestrin-secure-test.psk";
  std::FILE* f = std::fopen(key.c_str(), "w");
  std::fputs("00112233445566778899aabbccddeeff\n", f);
  std::fclose(f);
  ::chmod(key.c_str(), 0600);
  const auto reply =
      // The bound only keeps a fault from hanging the test: the server answers
      // at once, so a loaded machine's slow connect must not end it first.
      ExchangeOver("127.0.0.1", receiver.Port(), kRequest, Limits{std::chrono::milliseconds(5000)},
                   {.TLSConnect = "psk", .TLSPSKIdentity = "id", .TLSPSKFile = key});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message().rfind("tls handshake with 127.0.0.1:", 0), 0u)
      << reply.error().Message();
  // A peer that is not TLS is no refusal of ours: the request is tried again.
  EXPECT_TRUE(reply.error().Is(Error::Kind::Unreachable)) << reply.error().Message();
  const auto got = receiver.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("fusioncube"), std::string::npos);
  std::remove(key.c_str());
}

}  // namespace
}  // namespace kestrin::sender
