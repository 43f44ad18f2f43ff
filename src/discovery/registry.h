// The registry of discovered names: for one Zabbix host, each rule's list of
// the names seen, when each was first and last seen, whether the server has
// been sent a list that holds it, and when the list last went out.
//
// It is kept as one small text file per host in a directory of its own. The
// file is data only: numbers, the rule words and every text in hexadecimal,
// never a path or anything that is run; what does not read as such a file,
// whole, is no registry (Parse fails) and is rebuilt by the caller. Its size
// is bounded: at most kMaxNames names per list, each no longer than the
// longest name an item key can hold, so that a file over kMaxFileBytes is
// refused unread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/rule_table.h"
#include "util/error.h"

namespace kestrin::discovery {

// "pool", "cluster" or "node": the word of the rule in keys and in the file.
std::string_view WordOf(Rule rule);

// The names one list holds at most. A site has a few pools and clusters
// and some dozens of nodes per host; the bound keeps a discovery value, and
// the server's work on it, small, and a hostile file short.
inline constexpr std::size_t kMaxNames = 256;

// The longest registry file read: three full lists of the longest names
// (2048 characters of up to four bytes each, written in hex), with room.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

struct Name {
  std::string Text;
  std::int64_t First = 0;  // Unix seconds when first seen
  std::int64_t Last = 0;   // Unix seconds when last noted as seen
  bool Told = false;       // a discovery value that holds it has gone out
  bool operator==(const Name&) const = default;
};

struct List {
  std::int64_t Sent = 0;    // Unix seconds when the whole list last went out; 0 never
  std::vector<Name> Names;  // in the order first seen
  bool operator==(const List&) const = default;
};

struct Registry {
  std::string Host;
  std::array<List, kRules.size()> Lists;

  List& Of(Rule rule) { return Lists[static_cast<std::size_t>(rule)]; }
  const List& Of(Rule rule) const { return Lists[static_cast<std::size_t>(rule)]; }
  bool operator==(const Registry&) const = default;
};

// The file's text for `registry`.
std::string Render(const Registry& registry);

// Reads the text of a registry file that should be `host`'s. Fails with kind
// BadInput, saying what is wrong, for anything else: another host's file, a
// line out of form, a name twice in one list, more than kMaxNames in one, a
// name that is not UTF-8 or longer than an item key can hold.
std::expected<Registry, Error> Parse(std::string_view text, std::string_view host);

// The file name of `host`'s registry: its bytes in hex, so that no host name
// can name another path; a long host name (more than a file name could
// carry in hex) by a hash of it and its length instead.
std::string FileNameOf(std::string_view host);

}  // namespace kestrin::discovery
