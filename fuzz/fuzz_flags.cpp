// ParseFlags over argument vectors made of the input's NUL-separated pieces
// (the first is the program path). Whatever the arguments:
// - parsed means no message; an error means one of the three messages and a
//   line feed;
// - reading stops at the first argument that is not a flag, so what follows
//   it changes nothing;
// - of two settings of a flag the later wins.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "flags.h"

namespace {

using kestrin::FlagOutcome;

struct Result {
  FlagOutcome outcome;
  std::string messages;
  bool v = false;
  bool h = false;
  bool quiet = false;

  bool operator==(const Result&) const = default;
};

// The program's two flags with their long names, and a longer name without one.
Result parse(const std::vector<std::string_view>& args) {
  Result r{};
  const std::vector<kestrin::BoolFlag> flags = {
      {"v", "version", "print the version", &r.v},
      {"h", "help", "print this help", &r.h},
      {"quiet", "", "say less", &r.quiet},
  };
  r.outcome = kestrin::ParseFlags(flags, args, r.messages);
  return r;
}

// Where flag reading must end: the first argument after the program path
// that is not "-x..." or "--x...", or "--" itself.
std::size_t firstNonFlag(const std::vector<std::string_view>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return i;
  }
  return args.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string_view> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const std::size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }

  const Result whole = parse(args);
  switch (whole.outcome) {
    case FlagOutcome::kParsed:
      FUZZ_CHECK(whole.messages.empty());
      break;
    case FlagOutcome::kError: {
      const std::string_view message = whole.messages;
      FUZZ_CHECK(message.ends_with('\n'));
      FUZZ_CHECK(message.starts_with("bad flag syntax: -") ||
                 message.starts_with("flag provided but not defined: -") ||
                 message.starts_with("invalid boolean value \""));
      break;
    }
  }

  // Arguments after the first non-flag are the mode's: dropping them, or
  // putting others in their place, leaves the result as it was.
  const std::size_t stop = firstNonFlag(args);
  if (stop < args.size()) {
    std::vector<std::string_view> cut(args.begin(), args.begin() + static_cast<long>(stop) + 1);
    FUZZ_CHECK(parse(cut) == whole);
    cut.push_back("-undefined-flag");
    FUZZ_CHECK(parse(cut) == whole);
  }

  // A setting added at the end of the flags wins over the earlier ones.
  if (whole.outcome == FlagOutcome::kParsed && !args.empty()) {
    std::vector<std::string_view> more(args.begin(), args.begin() + static_cast<long>(stop));
    more.push_back("-v=false");
    more.push_back("--quiet");
    const Result after = parse(more);
    FUZZ_CHECK(after.outcome == FlagOutcome::kParsed);
    FUZZ_CHECK(!after.v && after.quiet && after.h == whole.h);
    // A long name sets what its short one does.
    more.push_back("--version");
    FUZZ_CHECK(parse(more).v);
  }
  return 0;
}
