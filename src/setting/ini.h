// A reader of INI files in the dialect of the settings file: sections compared
// byte for byte, keys before the first header in section "DEFAULT", "=" or ":"
// between key and value, quoted key names, values in three double quotes or
// backticks over several lines, backslash continuation, comments, quote
// stripping and %(name)s references.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrin::ini {

inline constexpr std::string_view DefaultSection = "DEFAULT";

struct Key {
  std::string name;
  std::string value;  // as read, references not expanded
  // What an inline comment took off a one-line value when its ";" or "#"
  // follows the value's text with no blank between ("zbx-a;zbx-b" keeps
  // "zbx-a" and cuts ";zbx-b"): more likely part of the value than a comment.
  // Empty when nothing was cut so.
  std::string cut;
};

struct Section {
  std::string name;
  std::vector<Key> keys;  // in the order first met; a repeated key keeps the last value

  // The key named `name`, with case, or null.
  const Key* Find(std::string_view name) const;
};

struct File {
  std::vector<Section> sections;  // "DEFAULT" first, then in the order first met

  // The section named `name`, byte for byte, or null.
  const Section* Find(std::string_view name) const;
};

// Reads a whole document. One bad line fails the whole of it; the error's text
// says what was wrong and quotes the line.
std::expected<File, Error> Parse(std::string_view text);

// Reads the file at `path`: opens it, skips a byte-order mark and parses it.
// Failures to open or read carry the operation, the path and the system's
// reason ("open /etc/app.ini: no such file or directory"). A FIFO, a socket or
// a block device is refused without waiting on it ("open PATH: is a named
// pipe").
std::expected<File, Error> Load(const std::string& path);

// The value of `key` of `section` with its %(name)s references resolved: each
// step replaces every occurrence of the leftmost reference by the stored value
// of the key it names, looked up in `section` and, when missing there or when
// it names `key` itself, in "DEFAULT". At most 99 steps; an unresolvable
// reference ends the expansion and stays as written.
std::string Expand(const File& file, const Section& section, const Key& key);

}  // namespace kestrin::ini
