#include "setting/map.h"

#include <array>
#include <cstdint>

#include "util/parse_int.h"

namespace kestrin::setting {
namespace {

struct Binding {
  Field field;
  std::string App::* text = nullptr;
  std::int64_t App::* number = nullptr;
};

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
    Binding{{"TLSConnect", FieldKind::kText}, &App::TLSConnect},
    Binding{{"TLSPSKIdentity", FieldKind::kText}, &App::TLSPSKIdentity},
    Binding{{"TLSPSKFile", FieldKind::kText}, &App::TLSPSKFile},
    Binding{{"TLSCAFile", FieldKind::kText}, &App::TLSCAFile},
    Binding{{"TLSCRLFile", FieldKind::kText}, &App::TLSCRLFile},
    Binding{{"TLSCertFile", FieldKind::kText}, &App::TLSCertFile},
    Binding{{"TLSKeyFile", FieldKind::kText}, &App::TLSKeyFile},
    Binding{{"TLSServerCertIssuer", FieldKind::kText}, &App::TLSServerCertIssuer},
    Binding{{"TLSServerCertSubject", FieldKind::kText}, &App::TLSServerCertSubject},
    Binding{{"TLSCipherCert13", FieldKind::kText}, &App::TLSCipherCert13},
    Binding{{"TLSCipherCert", FieldKind::kText}, &App::TLSCipherCert},
    Binding{{"TLSCipherPSK13", FieldKind::kText}, &App::TLSCipherPSK13},
    Binding{{"TLSCipherPSK", FieldKind::kText}, &App::TLSCipherPSK},
    Binding{{"TLSCipherAll13", FieldKind::kText}, &App::TLSCipherAll13},
    Binding{{"TLSCipherAll", FieldKind::kText}, &App::TLSCipherAll},
};

constexpr auto kFields = [] {
  std::array<Field, kBindings.size()> fields{};
  for (std::size_t i = 0; i < kBindings.size(); ++i) fields[i] = kBindings[i].field;
  return fields;
}();

}  // namespace

std::span<const Field> Fields() { return kFields; }

void MapSection(const ini::File& file, std::string_view name, App& app) {
  const ini::Section* section = file.Find(name);
  if (section == nullptr) return;
  for (const Binding& binding : kBindings) {
    const ini::Key* key = section->Find(binding.field.Name);
    if (key == nullptr) continue;
    std::string value = ini::Expand(file, *section, *key);
    switch (binding.field.Kind) {
      case FieldKind::kText:
        if (!value.empty()) app.*binding.text = std::move(value);
        break;
      case FieldKind::kInteger:
        if (const auto number = ParseInt(value)) app.*binding.number = *number;
        break;
    }
  }
}

}  // namespace kestrin::setting
