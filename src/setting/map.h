// Copying one section of a settings document onto the settings record.
#pragma once

#include <string_view>

#include "setting/setting.h"
#include "util/ini.h"

namespace kestrin::setting {

// Sets each field of `app` from the key of the same name, with case, in
// section `section` of `file`, references expanded. A missing key or an
// empty value leaves a text field as it is; Port takes only a whole number
// in range and otherwise stays as it is. A missing section changes nothing.
void MapSection(const ini::File& file, std::string_view section, App& app);

}  // namespace kestrin::setting
