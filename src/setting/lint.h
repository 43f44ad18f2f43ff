// Mistakes in a settings document that the reading rules pass over in
// silence: a key that no field has, a key or section in the wrong case, a
// value its field cannot take. The check mode reports them; runs of the
// other modes never look.
#pragma once

#include <string>
#include <vector>

#include "setting/ini.h"

namespace kestrin::setting {

struct Finding {
  bool Problem;      // false for a remark that does not make the settings wrong
  std::string Text;  // one sentence, in plain words
};

// The findings for `file`, in the order of its sections and keys.
std::vector<Finding> Lint(const ini::File& file);

// The name among `known` that `name` most likely meant: the same letters in
// another case, or one at most two edits away; empty when none is close.
std::string Nearest(std::string_view name, const std::vector<std::string_view>& known);

}  // namespace kestrin::setting
