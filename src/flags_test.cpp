#include "flags.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

struct Case {
  std::vector<std::string_view> args;
  FlagOutcome outcome;
  bool vers;
  bool help;
  std::string messages;  // before the usage text, when one follows
};

const char kUsage[] = "Usage of prog:\n  -h\tprint this help.\n  -v\tdisplay the version.\n";

TEST(ParseFlags, FollowsTheReadingRules) {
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
      {{"prog", "-help"}, FlagOutcome::kHelp, false, false, ""},
      {{"prog", "--help"}, FlagOutcome::kHelp, false, false, ""},
      {{"prog", "-help=no"}, FlagOutcome::kHelp, false, false, ""},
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
    for (auto arg : c.args) joined.append(arg).append(" ");
    SCOPED_TRACE(joined);
    bool vers = false;
    bool help = false;
    const std::vector<BoolFlag> flags = {{"v", "display the version.", &vers},
                                         {"h", "print this help.", &help}};
    std::string messages;
    EXPECT_EQ(ParseFlags(flags, c.args, messages), c.outcome);
    EXPECT_EQ(vers, c.vers);
    EXPECT_EQ(help, c.help);
    switch (c.outcome) {
      case FlagOutcome::kParsed:
        EXPECT_EQ(messages, "");
        break;
      case FlagOutcome::kHelp:
        EXPECT_EQ(messages, kUsage);
        break;
      case FlagOutcome::kError:
        EXPECT_EQ(messages, c.messages + kUsage);
        break;
    }
  }
}

TEST(Usage, ListsFlagsInNameOrder) {
  bool a = false;
  const std::vector<BoolFlag> flags = {{"z", "last.", &a}, {"b", "first.", &a}};
  EXPECT_EQ(Usage(flags, "/opt/k"), "Usage of /opt/k:\n  -b\tfirst.\n  -z\tlast.\n");
}

}  // namespace
}  // namespace kestrin
