// The redirects met, remembered per Zabbix host, so that a later run sends a
// host behind a proxy group straight to its proxy: one connection per event
// in place of two.
//
// Each host has one small file in a directory of its own beside the spool,
// named by the host's bytes in hex. The file is data only and read strictly:
// a version line, the host in hex, the proxy's "host:port" (as strict as a
// redirect's), the revision and when it was saved. A file that is no
// regular file of this user, is larger than kMaxFileBytes, does not read
// so whole, or is another host's, is a problem that the caller reports and
// the run ignores: it asks the configured nodes as if nothing were known.
// One saved more than kMaxAge ago (or in the future) is stale, ignored too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sender/redirect.h"
#include "util/error.h"

namespace kestrin::redirect {

// The directory's name inside the spool directory.
inline constexpr std::string_view kDirName = ".redirects";

inline constexpr std::size_t kMaxFileBytes = 1024;
// A group moves its hosts only when a proxy comes or goes; a day-old
// memory is asked anew rather than trusted.
inline constexpr std::int64_t kMaxAge = 24 * 3600;
// Longer host names (Zabbix allows 128 characters) are not remembered.
inline constexpr std::size_t kMaxHostBytes = 120;

struct Entry {
  std::string Host;
  sender::Redirect Where;
  std::int64_t Saved = 0;  // Unix seconds
  bool operator==(const Entry& other) const {
    return Host == other.Host && Where.Address == other.Where.Address &&
           Where.Revision == other.Where.Revision && Saved == other.Saved;
  }
};

// The file's text for `entry`.
std::string Render(const Entry& entry);

// Reads the text of a file that should be `host`'s; BadInput saying what is
// wrong otherwise.
std::expected<Entry, Error> Parse(std::string_view text, std::string_view host);

// The file name of `host`'s memory; empty when the host is too long to have one.
std::string FileNameOf(std::string_view host);

// What is remembered of `host` in `dir` at `now`: nothing when the file is
// missing, and nothing with a Problem when it is hostile (kind BadInput or
// LocalIo) or stale (kind Other).
struct Recalled {
  std::optional<Entry> Known;
  std::optional<Error> Problem;
};
Recalled Recall(const std::string& dir, std::string_view host, std::int64_t now);

// Saves `entry` as its host's file, making `dir` (mode 0700) when missing.
std::optional<Error> Remember(const std::string& dir, const Entry& entry);

// Removes `host`'s file; nothing to do when there is none.
std::optional<Error> Forget(const std::string& dir, std::string_view host);

// Whether `dir` exists: some run has met a redirect.
bool Met(const std::string& dir);

// Every host's memory in `dir` (none when it is missing), oldest first,
// with the problems of the files that are ignored.
struct Listing {
  std::vector<Entry> Entries;
  std::vector<Error> Problems;
};
std::expected<Listing, Error> List(const std::string& dir, std::int64_t now);

}  // namespace kestrin::redirect
