/*
 * Checks a parsed settings file against the fields the program reads and returns a list of
 * findings, each with a flag and a message. Lint walks the sections in order. The [app] section
 * goes through lintApp, which matches each key to a Field by exact name and checks its value by
 * the field's kind. Unknown keys get a nearest-name hint, and DiscoveryRetry is then compared with
 * DiscoveryWait. Other non-empty sections each get a note that they are not read. Values are
 * checked after ini::Expand, so references are resolved before any number is parsed.
 */
#include "setting/lint.h"

#include <algorithm>
#include <cstdint>

#include "setting/map.h"
#include "util/parse_int.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace kestrin::setting {
namespace {

constexpr std::string_view kApp = "app";

// Folds ASCII letters only; every other byte, including each byte of a multibyte UTF-8 character,
// is compared as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Edits (insert, delete, replace) from `a` to `b`, letters compared without case.
std::size_t distance(std::string_view a, std::string_view b) {
  // Edit distance kept in one row: after pass i, row[j] is the distance from the first i bytes of
  // `a` to the first j of `b`, and `diagonal` carries the previous pass's row[j-1]. For example,
  // "Prt" to "Port" is 1 and "Hots" to "Host" is 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string_view> knownKeys() {
  std::vector<std::string_view> names;
  for (const Field& field : Fields()) names.push_back(field.Name);
  return names;
}

const Field* fieldNamed(std::string_view name) {
  for (const Field& field : Fields()) {
    if (field.Name == name) return &field;
  }
  return nullptr;
}

void lintValue(const ini::File& file, const ini::Section& app, const ini::Key& key,
               const Field& field, std::vector<Finding>& out) {
  // Checks are made on the expanded value, while the cut-off message below quotes key.value as
  // stored, with no references resolved.
  const std::string value = ini::Expand(file, app, key);
  const std::string shown = "[app] " + key.name + " = " + Quote(value);
  if (!key.cut.empty()) {
    // ";" and "#" start a comment outside backticks, even inside a word.
    out.push_back({true, "[app] " + key.name + " = " + Quote(key.value) + ": " + Quote(key.cut) +
                             " was cut off as a comment (\"" + key.cut.substr(0, 1) +
                             "\" starts one, even inside a word); if it belongs to the value, "
                             "write the value in backticks: " +
                             key.name + " = `" + key.value + key.cut + "`"});
  }
  switch (field.Kind) {
    case FieldKind::kText:
      if (value.empty()) {
        out.push_back({false, shown + " is empty, so " + key.name + " keeps its default"});
      }
      break;
    case FieldKind::kInteger: {
      const auto number = ParseInt(value);
      if (!number) {
        // Runs leave the field as it was: at its default.
        out.push_back({true, shown + " is not a whole number, so " + key.name + " stays " +
                                 std::to_string(DefaultNumber(key.name))});
      } else if (key.name == "Port" && (*number < 1 || *number > 65535)) {
        out.push_back({true, shown + " is not a TCP port (1 to 65535)"});
      } else if (key.name == "Discovery" && *number != 0 && *number != 1) {
        out.push_back({true, shown + " is neither 0 nor 1, so discovery is off"});
      } else if (((key.name.starts_with("Discovery") && key.name != "Discovery") ||
                  key.name == "SpoolRefusedWait") &&
                 *number < 0) {
        out.push_back({true, shown + " is below 0 seconds"});
      }
      break;
    }
  }
  // Expand leaves any reference it cannot resolve as written, so a "%(" followed anywhere later by
  // ")s" is reported as such.
  if (const auto at = value.find("%(");
      at != std::string::npos && value.find(")s", at) != std::string::npos) {
    out.push_back({false, shown + " holds a %(name)s reference that names no key of [app] "
                                  "or of the keys before the first section"});
  }
}

// A whole-number key as the runs read it: its default when unset or no number.
std::int64_t numberOf(const ini::File& file, const ini::Section& app, std::string_view name) {
  const ini::Key* key = app.Find(name);
  if (key == nullptr) return DefaultNumber(name);
  // A value that is not a whole number falls back to the default, as lintValue reports for the
  // same key.
  return ParseInt(ini::Expand(file, app, *key)).value_or(DefaultNumber(name));
}

// DiscoveryRetry takes effect only below DiscoveryWait, which bounds it.
void lintRetry(const ini::File& file, const ini::Section& app, std::vector<Finding>& out) {
  const std::int64_t retry = numberOf(file, app, "DiscoveryRetry");
  const std::int64_t wait = numberOf(file, app, "DiscoveryWait");
  // With retry 30 and wait 20 there is a finding; with retry 10 and wait 20, or retry 0, there is
  // none.
  if (retry <= 0 || retry < wait) return;
  out.push_back({false, "[app] DiscoveryRetry = " + Quote(std::to_string(retry)) +
                            " is not below DiscoveryWait (" + std::to_string(wait) +
                            "), so new names' values wait DiscoveryWait, as without it"});
}

void lintApp(const ini::File& file, const ini::Section& app, std::vector<Finding>& out) {
  // Built once per call and reused for every unknown key.
  const std::vector<std::string_view> known = knownKeys();
  for (const ini::Key& key : app.keys) {
    if (const Field* field = fieldNamed(key.name)) {
      lintValue(file, app, key, *field, out);
      continue;
    }
    std::string text = "[app] " + Quote(key.name) + " is not a key kestrin reads";
    if (const std::string near = Nearest(key.name, known); !near.empty()) {
      // Nearest returns a case-insensitive match before anything else, so when the two fold equal,
      // case is the only difference.
      text += equalFolded(near, key.name)
                  ? "; did you mean " + near + "? Key names are case-sensitive"
                  : "; did you mean " + near + "?";
    }
    out.push_back({true, text});
  }
  lintRetry(file, app, out);
}

}  // namespace

// A case-insensitive match wins at once, taking the first in `known` order. Otherwise the
// candidate with the smallest distance below 3 wins, which can only be 1 or 2. On a tie the
// earlier candidate stays, since only a strictly smaller distance replaces it. An empty string
// means there is no suggestion.
std::string Nearest(std::string_view name, const std::vector<std::string_view>& known) {
  for (std::string_view candidate : known) {
    if (equalFolded(candidate, name)) return std::string(candidate);
  }
  std::string_view best;
  std::size_t best_distance = 3;
  for (std::string_view candidate : known) {
    // Short names are too close to everything for a guess to help.
    if (candidate.size() < 4) continue;
    const std::size_t d = distance(name, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return std::string(best);
}

std::vector<Finding> Lint(const ini::File& file) {
  std::vector<Finding> out;
  const ini::Section* app = file.Find(kApp);
  if (app == nullptr) {
    std::string text = "there is no section [app], so every setting keeps its default";
    for (const ini::Section& section : file.sections) {
      // Section names keep the blanks between the brackets, so "[ App ]" is trimmed to "App"
      // before the caseless compare and still gets the hint.
      if (equalFolded(utf8::TrimFunc(section.name, utf8::IsBlank), kApp)) {
        text += "; did you mean [app] for [" + section.name + "]? Section names are case-sensitive";
        break;
      }
    }
    out.push_back({true, text});
  }
  for (const ini::Section& section : file.sections) {
    // Compared by address: `app` is the first section named exactly "app", and Parse merges
    // repeated headers, so there is only one.
    if (&section == app) {
      lintApp(file, section, out);
    } else if (section.keys.empty()) {
      continue;
    } else if (section.name == ini::DefaultSection) {
      out.push_back({false,
                     "the keys before the first section header are read only through "
                     "%(name)s references"});
    } else {
      out.push_back(
          {false, "section [" + section.name + "] is not read: kestrin reads [app] only"});
    }
  }
  return out;
}

}  // namespace kestrin::setting
