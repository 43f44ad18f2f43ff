// Copying one section of a settings document onto the settings record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "setting/ini.h"
#include "setting/setting.h"

namespace kestrin::setting {

// How a key's value becomes its field.
enum class FieldKind {
  kText,     // the expanded value; an empty one leaves the field as it is
  kInteger,  // a whole number in range, or the field stays as it is
};

// One key of section "app" and the field of App it sets.
struct Field {
  std::string_view Name;  // the key, spelt like the field, capitals included
  FieldKind Kind;
};

// Every key MapSection reads, in the order of App's fields.
std::span<const Field> Fields();

// The value the whole-number field of key `name` has when app.ini does not
// set it (or sets it to what is no whole number): Port 0, SpoolMaxBytes
// 16777216. 0 for a name that is no whole-number key.
std::int64_t DefaultNumber(std::string_view name);

// Sets each field of `app` from the key of the same name, with case (the TLS
// keys into the fields of app.Tls), in
// section `section` of `file`, references expanded. A missing key or an
// empty value leaves a text field as it is; Port takes only a whole number
// in range and otherwise stays as it is. A missing section changes nothing.
void MapSection(const ini::File& file, std::string_view section, App& app);

}  // namespace kestrin::setting
