/*
 * Maps the keys of one section of a parsed settings document onto the App record through one table
 * that pairs each key's name and kind with a member pointer. A binding uses one of its three
 * pointers: a text field of App, a whole-number field of App, or a text field of app.Tls. The same
 * table gives Fields() for the check mode and DefaultNumber, which reads a default-built App. So
 * the list of keys, the mapping and the defaults a report names all come from one place.
 */
#include "setting/map.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/parse_int.h"

namespace kestrin::setting {
namespace {

// Which pointer is set chooses the target: a kInteger binding must carry number, and a kText
// binding text or tls, since MapSection dereferences the one its kind and tls pick without a
// further check.
struct Binding {
  Field field;
  std::string App::* text = nullptr;
  std::int64_t App::* number = nullptr;
  std::string tls::Settings::* tls = nullptr;  // a key of App::Tls
};

// Leaves text and number null, so MapSection's tls test sends the value into app.Tls.
constexpr Binding tlsKey(std::string_view name, std::string tls::Settings::* key) {
  return Binding{{name, FieldKind::kText}, nullptr, nullptr, key};
}

// The one list of keys: the mapping below and the check mode's report both
// read it, so a key added here is known to both.
constexpr std::array kBindings = {
    Binding{{"Debug", FieldKind::kText}, &App::Debug},
    Binding{{"TrapFile", FieldKind::kText}, &App::TrapFile},
    Binding{{"Host", FieldKind::kText}, &App::Host},
    Binding{{"Port", FieldKind::kInteger}, nullptr, &App::Port},
    Binding{{"LogSavePath", FieldKind::kText}, &App::LogSavePath},
    Binding{{"SpoolPath", FieldKind::kText}, &App::SpoolPath},
    Binding{{"SpoolMaxBytes", FieldKind::kInteger}, nullptr, &App::SpoolMaxBytes},
    Binding{{"SpoolMaxTries", FieldKind::kInteger}, nullptr, &App::SpoolMaxTries},
    Binding{{"SpoolMaxAge", FieldKind::kInteger}, nullptr, &App::SpoolMaxAge},
    Binding{{"SpoolRefusedWait", FieldKind::kInteger}, nullptr, &App::SpoolRefusedWait},
    Binding{{"Discovery", FieldKind::kInteger}, nullptr, &App::Discovery},
    Binding{{"DiscoveryForget", FieldKind::kInteger}, nullptr, &App::DiscoveryForget},
    Binding{{"DiscoveryRefresh", FieldKind::kInteger}, nullptr, &App::DiscoveryRefresh},
    Binding{{"DiscoveryWait", FieldKind::kInteger}, nullptr, &App::DiscoveryWait},
    Binding{{"DiscoveryRetry", FieldKind::kInteger}, nullptr, &App::DiscoveryRetry},
    tlsKey("TLSConnect", &tls::Settings::TLSConnect),
    tlsKey("TLSPSKIdentity", &tls::Settings::TLSPSKIdentity),
    tlsKey("TLSPSKFile", &tls::Settings::TLSPSKFile),
    tlsKey("TLSCAFile", &tls::Settings::TLSCAFile),
    tlsKey("TLSCRLFile", &tls::Settings::TLSCRLFile),
    tlsKey("TLSCertFile", &tls::Settings::TLSCertFile),
    tlsKey("TLSKeyFile", &tls::Settings::TLSKeyFile),
    tlsKey("TLSServerCertIssuer", &tls::Settings::TLSServerCertIssuer),
    tlsKey("TLSServerCertSubject", &tls::Settings::TLSServerCertSubject),
    tlsKey("TLSCipherCert13", &tls::Settings::TLSCipherCert13),
    tlsKey("TLSCipherCert", &tls::Settings::TLSCipherCert),
    tlsKey("TLSCipherPSK13", &tls::Settings::TLSCipherPSK13),
    tlsKey("TLSCipherPSK", &tls::Settings::TLSCipherPSK),
    tlsKey("TLSCipherAll13", &tls::Settings::TLSCipherAll13),
    tlsKey("TLSCipherAll", &tls::Settings::TLSCipherAll),
};

// Copies the names and kinds out at compile time, so Fields() can hand out a span over contiguous
// Field values, which the Binding array cannot give because its elements hold more.
constexpr auto kFields = [] {
  std::array<Field, kBindings.size()> fields{};
  for (std::size_t i = 0; i < kBindings.size(); ++i) fields[i] = kBindings[i].field;
  return fields;
}();

}  // namespace

std::span<const Field> Fields() { return kFields; }

// Reads the member from a default-built App, so "SpoolMaxBytes" gives 16777216, and a text key
// such as "Host" or an unknown name falls through to 0.
std::int64_t DefaultNumber(std::string_view name) {
  const App defaults;
  for (const Binding& binding : kBindings) {
    if (binding.number != nullptr && binding.field.Name == name) return defaults.*binding.number;
  }
  return 0;
}

void MapSection(const ini::File& file, std::string_view name, App& app) {
  const ini::Section* section = file.Find(name);
  if (section == nullptr) return;
  // Each key the section has looks for its field, rather than each of the
  // many fields for a key: a settings file sets a handful. A section's keys
  // are unique, so the order of the fields set makes no difference.
  for (const ini::Key& key : section->keys) {
    // An exact, case-sensitive search of the table; a key with no binding, such as "host" or a
    // helper key used only in references, is passed over.
    const auto found = std::find_if(kBindings.begin(), kBindings.end(),
                                    [&](const Binding& b) { return b.field.Name == key.name; });
    if (found == kBindings.end()) continue;
    const Binding& binding = *found;
    // References expand against the whole file before the kind is looked at, so a whole-number
    // field can get its number through %(name)s.
    std::string value = ini::Expand(file, *section, key);
    switch (binding.field.Kind) {
      case FieldKind::kText:
        // An empty text leaves the field at its default or earlier value instead of clearing it.
        if (value.empty()) break;
        if (binding.tls != nullptr) {
          app.Tls.*binding.tls = std::move(value);
        } else {
          app.*binding.text = std::move(value);
        }
        break;
      case FieldKind::kInteger:
        // When ParseInt gives nothing the field keeps its value; the tests show "010" read as 8
        // and "0x10" as 16.
        if (const auto number = ParseInt(value)) app.*binding.number = *number;
        break;
    }
  }
}

}  // namespace kestrin::setting
