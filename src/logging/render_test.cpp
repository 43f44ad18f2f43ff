// How the values of an entry become its bracketed message.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"

// Records live in the modules that log them; their AppendValue is found by
// argument-dependent lookup, as it is for the commands' own records.
namespace probe {

struct Item {
  std::string host;
  std::string key;
  std::string value;
  std::int64_t clock;
};
void AppendValue(std::string& out, const Item& item) {
  // The fields appear in this order; an empty value leaves two blanks, as in "{node-b k  -1}".
  kestrin::logging::AppendRecord(out, item.host, item.key, item.value, item.clock);
}

// Nests a record, a list and an error, rendered as "{{h k v 0} [1 -2] timed out}".
struct Outcome {
  Item item;
  std::vector<int> codes;
  kestrin::Error error;
};
void AppendValue(std::string& out, const Outcome& outcome) {
  kestrin::logging::AppendRecord(out, outcome.item, outcome.codes, outcome.error);
}

}  // namespace probe

namespace kestrin::logging {
namespace {

// `name` labels the failing case in the test output.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

TEST(Render, ValuesBecomeOneBracketedList) {
  using Texts = std::vector<std::string>;
  // Texts are copied byte for byte: the std::string of four bytes keeps its NUL, and the line
  // feed, tab and quotes stay unescaped. Every integral type except bool and char goes through
  // std::to_string, from short -7 up to the largest uint64_t.
  const Case cases[] = {
      {"texts", RenderEntry(First("mode"), "alarm"), "[mode alarm]"},
      {"text kinds", RenderEntry(First(std::string("a")), std::string_view("b"), "c"), "[a b c]"},
      {"empty texts keep their blank", RenderEntry(First(""), ""), "[ ]"},
      {"empty list", RenderEntry(First("label"), Texts{}), "[label []]"},
      {"list after a label", RenderEntry(First("label"), Texts{"a", "b"}), "[label [a b]]"},
      {"nested lists", RenderEntry(First(std::vector<Texts>{{"a", "b"}, {}, {"c"}})),
       "[[[a b] [] [c]]]"},
      {"line feed and non-ASCII bytes unchanged", RenderEntry(First("端口１："), "a\nb\t\"c\""),
       "[端口１： a\nb\t\"c\"]"},
      {"bytes that are not UTF-8 unchanged", RenderEntry(First(std::string("\xff\xfe\0z", 4))),
       std::string("[\xff\xfe\0z]", 6)},
      {"numbers",
       RenderEntry(
           First(0), -1, 42, static_cast<short>(-7), std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
       "[0 -1 42 -7 -9223372036854775808 9223372036854775807 18446744073709551615]"},
      {"error as its message",
       RenderEntry(First("文件打开失败"), PathError("open", "/var/trap", 2)),
       "[文件打开失败 open /var/trap: no such file or directory]"},
      {"list of records",
       RenderEntry(First("zabbix sender data:"),
                   std::vector<probe::Item>{{"node-a", "fusioncube.Pool", "42", 1704449472},
                                            {"node-b", "k", "", -1}}),
       "[zabbix sender data: [{node-a fusioncube.Pool 42 1704449472} {node-b k  -1}]]"},
      {"record holding a record, a list and an error",
       RenderEntry(First(probe::Outcome{{"h", "k", "v", 0}, {1, -2}, kestrin::Error("timed out")})),
       "[{{h k v 0} [1 -2] timed out}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace kestrin::logging
