// Renders the values of a log entry as text: texts byte for byte, whole numbers
// in decimal, errors as their message, lists in brackets and records in braces,
// elements separated by single blanks.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrin::logging {

inline void AppendValue(std::string& out, std::string_view text) { out.append(text); }
inline void AppendValue(std::string& out, const char* text) { out.append(text); }
inline void AppendValue(std::string& out, const std::string& text) { out.append(text); }
inline void AppendValue(std::string& out, const kestrin::Error& error) {
  out.append(error.Message());
}

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendValue(std::string& out, T number) {
  out.append(std::to_string(number));
}

template <class T>
void AppendValue(std::string& out, const std::vector<T>& list);

// Appends the values separated by single blanks.
template <class... T>
void AppendSeparated(std::string& out, const T&... values) {
  bool first = true;
  ((first ? void(first = false) : void(out.push_back(' ')), AppendValue(out, values)), ...);
}

template <class T>
void AppendValue(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValue(out, list[i]);
  }
  out.push_back(']');
}

// For a record type's own AppendValue: its field values in declared order, in braces.
template <class... T>
void AppendRecord(std::string& out, const T&... fields) {
  out.push_back('{');
  AppendSeparated(out, fields...);
  out.push_back('}');
}

}  // namespace kestrin::logging
