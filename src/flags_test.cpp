/*
 * Checks ParseFlags against a table of argument lists. Each row holds the expected outcome, both
 * flag values and the exact error text. A second test checks that Usage sorts flags by name and
 * lines up their help. Each row gets fresh flags and a fresh message string, so nothing carries
 * over from one row to the next.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

// One row of the table: the arguments, with the program path at index 0, and what ParseFlags must
// leave behind.
struct Case {
  std::vector<std::string_view> args;
  FlagOutcome outcome;
  bool vers;
  bool help;
  std::string message;  // of an error
};

TEST(ParseFlags, FollowsTheReadingRules) {
  // The rows cover where reading stops, last-wins repeats, aliases with one or two minuses, and
  // each error text. "-v -x" shows that a flag read before an error stays set.
  const Case cases[] = {
      {{"prog"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "alarm", "-v"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "-v"}, FlagOutcome::kParsed, true, false, ""},
      {{"prog", "--v"}, FlagOutcome::kParsed, true, false, ""},
      {{"prog", "-h"}, FlagOutcome::kParsed, false, true, ""},
      {{"prog", "--h"}, FlagOutcome::kParsed, false, true, ""},
      {{"prog", "-v", "-h"}, FlagOutcome::kParsed, true, true, ""},
      {{"prog", "-v=false", "monitor"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "-v=T"}, FlagOutcome::kParsed, true, false, ""},
      {{"prog", "-v=0"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "-v", "-v=False"}, FlagOutcome::kParsed, false, false, ""},
      // A boolean flag never takes the next argument as its value.
      {{"prog", "-v", "false"}, FlagOutcome::kParsed, true, false, ""},
      // "--" ends the flags; a lone "-" is not a flag.
      {{"prog", "--", "-x"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "-", "-x"}, FlagOutcome::kParsed, false, false, ""},
      {{"prog", "x", "-x"}, FlagOutcome::kParsed, false, false, ""},
      // The long names are the short ones.
      {{"prog", "-help"}, FlagOutcome::kParsed, false, true, ""},
      {{"prog", "--help", "monitor"}, FlagOutcome::kParsed, false, true, ""},
      {{"prog", "--version"}, FlagOutcome::kParsed, true, false, ""},
      {{"prog", "-version=false", "-v=0", "--version=1"}, FlagOutcome::kParsed, true, false, ""},
      {{"prog", "--version=no"},
       FlagOutcome::kError,
       false,
       false,
       "invalid boolean value \"no\" for -version: parse error\n"},
      {{"prog", "--verbose"},
       FlagOutcome::kError,
       false,
       false,
       "flag provided but not defined: -verbose\n"},
      {{"prog", "-x"}, FlagOutcome::kError, false, false, "flag provided but not defined: -x\n"},
      {{"prog", "-v", "-x"},
       FlagOutcome::kError,
       true,
       false,
       "flag provided but not defined: -x\n"},
      {{"prog", "-x=1"}, FlagOutcome::kError, false, false, "flag provided but not defined: -x\n"},
      {{"prog", "-v=maybe"},
       FlagOutcome::kError,
       false,
       false,
       "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"prog", "-v="},
       FlagOutcome::kError,
       false,
       false,
       "invalid boolean value \"\" for -v: parse error\n"},
      {{"prog", "-v=yes\""},
       FlagOutcome::kError,
       false,
       false,
       "invalid boolean value \"yes\\\"\" for -v: parse error\n"},
      {{"prog", "---v"}, FlagOutcome::kError, false, false, "bad flag syntax: ---v\n"},
      {{"prog", "-=v"}, FlagOutcome::kError, false, false, "bad flag syntax: -=v\n"},
      {{"prog", "--=1"}, FlagOutcome::kError, false, false, "bad flag syntax: --=1\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments name a failing row in the trace, since the rows have no names of their
    // own.
    for (auto arg : c.args) joined.append(arg).append(" ");
    SCOPED_TRACE(joined);
    // These are declared inside the loop so that each row starts from false; the BoolFlag entries
    // point at these locals.
    bool vers = false;
    bool help = false;
    const std::vector<BoolFlag> flags = {{"v", "version", "print the version", &vers},
                                         {"h", "help", "print this help", &help}};
    std::string message;
    EXPECT_EQ(ParseFlags(flags, c.args, message), c.outcome);
    EXPECT_EQ(vers, c.vers);
    EXPECT_EQ(help, c.help);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Usage, ListsFlagsInNameOrderWithTheirHelpInOneColumn) {
  bool a = false;
  // The flags are given out of name order, with and without aliases. All of them share one bool,
  // since only the text is checked.
  const std::vector<BoolFlag> flags = {
      {"z", "", "last", &a}, {"b", "bravo", "first", &a}, {"m", "", "middle", &a}};
  // The widest form is "-b, --bravo", at 11 characters, so "-m" gets 11 - 2 + 2 = 11 blanks, and
  // every help text starts at column 15.
  EXPECT_EQ(Usage(flags),
            "  -b, --bravo  first\n"
            "  -m           middle\n"
            "  -z           last\n");
}

}  // namespace
}  // namespace kestrin
