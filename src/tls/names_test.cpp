/*
 * Table tests of the name text and the name checks: each row gives inputs and the expected result,
 * and a failing row prints its name.
 */
#include "tls/names.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin::tls {
namespace {

// Rows cover ordering, each escaping rule, kept UTF-8, OID types and empty values, then the inputs
// that must give nothing: control bytes, DEL, NUL, a bad lead byte and a cut sequence.
TEST(NameTextTest, MostSpecificFirstWithRfc4514Escapes) {
  const struct {
    const char* name;
    std::vector<Attribute> parts;  // most general first, as a certificate holds them
    // Nothing here means the name must be refused.
    std::optional<std::string> text;
  } cases[] = {
      {"no parts", {}, ""},
      {"plain", {{"O", "Example"}, {"CN", "server"}}, "CN=server,O=Example"},
      {"reserved characters anywhere",
       {{"O", "Example, Inc."}, {"OU", R"(a+b;c <d> "e" \f)"}},
       R"(OU=a\+b\;c \<d\> \"e\" \\f,O=Example\, Inc.)"},
      {"'#' and space first, space last",
       {{"CN", "#server "}, {"CN", " x"}},
       R"(CN=\ x,CN=\#server\ )"},
      {"'#' and spaces elsewhere kept", {{"CN", "a # b"}}, "CN=a # b"},
      {"a single space is first and last", {{"CN", " "}}, R"(CN=\ )"},
      {"UTF-8 kept", {{"O", "示例"}, {"CN", "服务器"}}, "CN=服务器,O=示例"},
      {"an OID without a name", {{"2.5.4.97", "x"}}, "2.5.4.97=x"},
      {"empty value", {{"CN", ""}}, "CN="},
      {"control character", {{"O", "ok"}, {"CN", "a\nb"}}, std::nullopt},
      {"DEL", {{"CN", "a\x7f"}}, std::nullopt},
      {"NUL", {{"CN", std::string_view("a\0b", 3)}}, std::nullopt},
      {"a byte that starts no UTF-8 sequence", {{"CN", "\xff"}}, std::nullopt},
      {"a sequence cut short", {{"CN", "\xe6\x9c"}}, std::nullopt},
  };
  // EXPECT rather than ASSERT, so that every row runs even after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(NameText(c.parts), c.text) << c.name;
  }
}

// The certificate's issuer and subject stay fixed, and each row changes only the two settings,
// where empty means unset.
TEST(NameMismatchTest, WholeTextsComparedIssuerFirst) {
  const struct {
    const char* name;
    const char* wantIssuer;
    const char* wantSubject;
    std::optional<std::string> problem;
  } cases[] = {
      {"no checks", "", "", std::nullopt},
      {"both match", "CN=Test-CA", "CN=server,O=Example", std::nullopt},
      {"issuer alone", "CN=Test-CA", "", std::nullopt},
      {"subject differs", "", "CN=server",
       R"(the server's certificate subject "CN=server,O=Example" does not match )"
       R"(TLSServerCertSubject "CN=server")"},
      {"case counts", "cn=Test-CA", "",
       R"(the server's certificate issuer "CN=Test-CA" does not match )"
       R"(TLSServerCertIssuer "cn=Test-CA")"},
      {"both differ: the issuer is named", "CN=Other", "CN=other",
       R"(the server's certificate issuer "CN=Test-CA" does not match )"
       R"(TLSServerCertIssuer "CN=Other")"},
  };
  for (const auto& c : cases) {
    // Comparison is exact, so "cn=Test-CA" fails against "CN=Test-CA", and when both differ the
    // issuer's message is the one expected.
    EXPECT_EQ(NameMismatch("CN=Test-CA", "CN=server,O=Example", c.wantIssuer, c.wantSubject),
              c.problem)
        << c.name;
  }
}

}  // namespace
}  // namespace kestrin::tls
