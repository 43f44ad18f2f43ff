/*
 * Writes and reads the per-host registry file, and names it. Render walks kRules in order and
 * writes a magic line, a host line, a list line per rule followed by that list's name lines, and
 * an end line. Each text is written in lower-case hex. Parse reads the file line by line: the
 * magic comes first, then the host (which must match the host asked for), then list and name lines
 * in any order up to "end". Any departure from this form fails the whole file with BadInput.
 * FileNameOf derives the file's name from the host alone.
 */
#include "discovery/registry.h"

#include <algorithm>
#include <charconv>

#include "discovery/key.h"
#include "util/hex.h"

namespace kestrin::discovery {
namespace {

// Always the first line; a file with any other first line is refused as another version.
constexpr std::string_view kMagic = "kestrin-discovery 1";
// 100 bytes become 200 hex digits after "h-". A longer host goes to the hash form; the test keeps
// a 100-byte host's name within 255 bytes.
constexpr std::size_t kMaxHexHost = 100;  // bytes of a host name written in hex in a file name

// A text as one field of a line: its hex, or "-" for the empty text.
std::string fieldOf(std::string_view text) { return text.empty() ? "-" : EncodeHex(text); }

Error bad(std::string what) { return Error(std::move(what), Error::Kind::BadInput); }

// Splits `line` at blanks into exactly `n` fields.
bool fields(std::string_view line, std::size_t n, std::vector<std::string_view>& out) {
  // The caller's vector is reused from line to line, so it is emptied here.
  out.clear();
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
    if (line.empty()) return false;  // a trailing blank
  }
  // Empty fields are refused, so two blanks in a row or a leading blank fail. An empty line yields
  // no fields and fails too.
  return out.size() == n &&
         std::none_of(out.begin(), out.end(), [](std::string_view f) { return f.empty(); });
}

bool number(std::string_view text, std::int64_t& out) {
  // Only digits pass, so "-100" and "1e2" are refused. A value of 19 digits that is still above
  // the int64 maximum fails through ec instead.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ruleOf(std::string_view word, Rule& out) {
  for (const Rule rule : kRules) {
    if (WordOf(rule) == word) {
      out = rule;
      return true;
    }
  }
  return false;
}

// Upper-case digits give -1, so "434E..." fails while its lower-case spelling reads.
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool text(std::string_view hex, std::string& out) {
  out.clear();
  // "-" is the empty text as fieldOf writes it. An empty field never gets here, because fields
  // refuses it.
  if (hex == "-") return true;
  // Lower-case digits only, as Render writes them: one spelling per text.
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = lowerHexValue(hex[2 * i]);
    const int low = lowerHexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::string_view WordOf(Rule rule) { return RowOf(rule).Word; }

// A list line is written for every rule, even an empty list, so each file holds three list lines.
std::string Render(const Registry& registry) {
  std::string out(kMagic);
  out.append("\nhost ").append(fieldOf(registry.Host)).append("\n");
  for (const Rule rule : kRules) {
    const List& list = registry.Of(rule);
    out.append("list ").append(WordOf(rule)).append(" ").append(std::to_string(list.Sent));
    out.append("\n");
    for (const Name& name : list.Names) {
      out.append("name ").append(WordOf(rule)).append(" ");
      out.append(std::to_string(name.First)).append(" ").append(std::to_string(name.Last));
      out.append(name.Told ? " 1 " : " 0 ").append(fieldOf(name.Text));
      out.append("\n");
    }
  }
  out.append("end\n");
  return out;
}

std::expected<Registry, Error> Parse(std::string_view text, std::string_view host) {
  Registry registry;
  // Records which rules already had a list line, so that a second one fails. A rule with no list
  // line keeps Sent at 0.
  std::array<bool, kRules.size()> listed{};
  std::vector<std::string_view> f;
  f.reserve(6);
  std::size_t number_of_line = 0;
  bool ended = false;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    // Every line, the last included, must end in '\n', as Render's "end\n" does.
    if (feed == std::string_view::npos) return std::unexpected(bad("its last line is cut short"));
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    ++number_of_line;
    // Made only for an error: a good file costs no text.
    const auto at = [number_of_line] { return "line " + std::to_string(number_of_line) + ": "; };
    // Once "end" is read, any further line fails, an empty one included.
    if (ended) return std::unexpected(bad(at() + "text after its end"));
    if (number_of_line == 1) {
      if (line != kMagic) return std::unexpected(bad("it is no registry file of this version"));
      continue;
    }
    if (number_of_line == 2) {
      std::string named;
      if (!fields(line, 2, f) || f[0] != "host" || !discovery::text(f[1], named)) {
        return std::unexpected(bad(at() + "no host line"));
      }
      // The host is compared byte for byte after hex decoding.
      if (named != host) return std::unexpected(bad("it is another host's registry"));
      registry.Host = std::move(named);
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    Rule rule{};
    if (fields(line, 3, f) && f[0] == "list" && ruleOf(f[1], rule)) {
      auto& seen = listed[static_cast<std::size_t>(rule)];
      if (seen || !number(f[2], registry.Of(rule).Sent)) {
        return std::unexpected(bad(at() + "a list line out of form or twice"));
      }
      seen = true;
      continue;
    }
    if (fields(line, 6, f) && f[0] == "name" && ruleOf(f[1], rule)) {
      Name name;
      if (!number(f[2], name.First) || !number(f[3], name.Last) || (f[4] != "0" && f[4] != "1") ||
          !discovery::text(f[5], name.Text)) {
        return std::unexpected(bad(at() + "a name line out of form"));
      }
      // What the writer promises: no name longer than an item key can hold.
      if (name.Text.size() > 4 * kMaxKeyCharacters ||
          CharactersOf(name.Text).value_or(kMaxKeyCharacters + 1) > kMaxKeyCharacters) {
        return std::unexpected(bad(at() + "a name longer than an item key can hold, or not UTF-8"));
      }
      name.Told = f[4] == "1";
      List& list = registry.Of(rule);
      // This is a linear search, bounded by kMaxNames per list.
      if (std::any_of(list.Names.begin(), list.Names.end(),
                      [&](const Name& n) { return n.Text == name.Text; })) {
        return std::unexpected(bad(at() + "a name twice in one list"));
      }
      // Checked before the push, so 256 names read and the 257th fails.
      if (list.Names.size() >= kMaxNames) {
        return std::unexpected(
            bad(at() + "more than " + std::to_string(kMaxNames) + " names in one list"));
      }
      list.Names.push_back(std::move(name));
      continue;
    }
    return std::unexpected(bad(at() + "a line out of form"));
  }
  // Empty text also ends here, since the loop never runs.
  if (!ended) return std::unexpected(bad("it has no end line"));
  return registry;
}

std::string FileNameOf(std::string_view host) {
  if (host.size() <= kMaxHexHost) return "h-" + EncodeHex(host);
  // FNV-1a, 64 bits: enough to tell host names apart; the file still names
  // its host, so a file of another host is never taken for this one's.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : host) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string name = "l-";
  // Two 8-digit halves, high bits first, give the 16 digits of the name. A 101-byte host becomes
  // "l-" followed by 16 digits and then "-101".
  AppendHex(name, static_cast<std::uint32_t>(hash >> 32), 8);
  AppendHex(name, static_cast<std::uint32_t>(hash), 8);
  return name + "-" + std::to_string(host.size());
}

}  // namespace kestrin::discovery
