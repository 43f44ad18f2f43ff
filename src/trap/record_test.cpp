/*
 * Tests MakeRecord, which turns four fields (address, host, message, detail) and a local time into
 * one record line, "YYYY/MM/DD HH:MM:SS ZBXTRAP address [host][message][detail]" ending in a line
 * feed. The expected results show each NUL byte written as the character kNul holds, with the
 * fields it was found in listed in Nul. Any field holding the marker ZBXTRAP is refused as
 * BadInput, and the refusal names every such field. The last test shows how line length sets
 * OverReaderHolds against kReaderHolds, and that an empty address sets EmptyAddress.
 */
#include "trap/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::trap {
namespace {

// Builds a std::tm from calendar values: tm_year counts from 1900 and tm_mon from 0, so (2024, 1,
// ...) gives tm_year 124 and tm_mon 0. Every other member stays zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

const std::tm kJan5 = at(2024, 1, 5, 10, 11, 12);
// A NUL byte in any field is expected to come out as these three bytes.
const std::string kNul = "\xE2\x90\x80";  // U+2400

TEST(MakeRecord, LaysOutTimeMarkerAddressAndBracketedFields) {
  const auto record = MakeRecord({"10.0.0.7", "node-a", "Link down", "port 1"}, kJan5);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Line, "2024/01/05 10:11:12 ZBXTRAP 10.0.0.7 [node-a][Link down][port 1]\n");
  // Nothing was replaced, so no field is named.
  EXPECT_TRUE(record->Nul.empty());
  EXPECT_FALSE(record->EmptyAddress);
  EXPECT_FALSE(record->OverReaderHolds);

  // Every part but the year has two digits; the hours run to 23.
  const auto early = MakeRecord({"a", "", "", ""}, at(987, 12, 31, 23, 0, 9));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Line, "0987/12/31 23:00:09 ZBXTRAP a [][][]\n");
}

TEST(MakeRecord, WritesFieldsAsTheyAreButForNul) {
  const struct {
    Fields fields;
    std::string line;  // after the time stamp
    // The fields in which a NUL was replaced, in field order, by the names the refusal messages
    // use.
    std::vector<std::string_view> nul;
  } cases[] = {
      // Brackets, line feeds and bytes that are not UTF-8 stay as they are.
      {{"1.2.3.4 [x]", "[a]", "line one\nline two", "\xff\xfe"},
       " ZBXTRAP 1.2.3.4 [x] [[a]][line one\nline two][\xff\xfe]\n",
       {}},
      {{"1.2.3.4", std::string("\0", 1), "A", std::string("A\0B", 3)},
       " ZBXTRAP 1.2.3.4 [" + kNul + "][A][A" + kNul + "B]\n",
       {"host", "detail"}},
      {{std::string("a\0", 2), "A", std::string("\0\0", 2), "B"},
       " ZBXTRAP a" + kNul + " [A][" + kNul + kNul + "][B]\n",
       {"address", "message"}},
  };
  for (const auto& c : cases) {
    const auto record = MakeRecord(c.fields, kJan5);
    ASSERT_TRUE(record) << c.line;
    // Each case gives only what follows the time stamp, so one time serves them all. An address is
    // written bare before the brackets, so a NUL in it shows right after it ("a" then kNul).
    EXPECT_EQ(record->Line, "2024/01/05 10:11:12" + c.line);
    EXPECT_EQ(record->Nul, c.nul) << c.line;
  }
}

TEST(MakeRecord, RefusesTheMarkerInAnyField) {
  const std::pair<Fields, std::string> cases[] = {
      {{"1.2.3.4 ZBXTRAP 6.6.6.6", "A", "B", "C"}, "ZBXTRAP in: [address]"},
      {{"1.2.3.4", "x\n2024/01/01 00:00:00 ZBXTRAP 6.6.6.6 y", "B", "C"}, "ZBXTRAP in: [host]"},
      {{"1.2.3.4", "A", "ZBXTRAP", "..ZBXTRAP.."}, "ZBXTRAP in: [message detail]"},
      {{"ZBXTRAP", "ZBXTRAP", "ZBXTRAP", "ZBXTRAP"}, "ZBXTRAP in: [address host message detail]"},
  };
  // The message lists every field that holds the marker, in field order and separated by blanks.
  // The host case shows a line feed followed by a whole forged record being caught by its marker.
  for (const auto& [fields, message] : cases) {
    const auto record = MakeRecord(fields, kJan5);
    ASSERT_FALSE(record) << message;
    EXPECT_EQ(record.error().Message(), message);
    EXPECT_TRUE(record.error().Is(Error::Kind::BadInput));
  }
  // Letter case counts, and a marker cut by a NUL is no marker.
  EXPECT_TRUE(MakeRecord({"zbxtrap", std::string("ZBX\0TRAP", 8), "ZBXTRA", "P"}, kJan5));
}

TEST(MakeRecord, ReportsWhatTheServerMayNotStoreAsItIs) {
  // 36 bytes of time, marker, blanks, brackets and line feed around the fields.
  const struct {
    std::string address;
    std::size_t detail;
    bool emptyAddress;
    bool over;
  } cases[] = {
      {"a", kReaderHolds - 37, false, false},
      {"a", kReaderHolds - 36, false, true},
      {"", kReaderHolds - 36, true, false},
      {"", kReaderHolds - 35, true, true},
  };
  for (const auto& c : cases) {
    const auto record = MakeRecord({c.address, "", "", std::string(c.detail, 'd')}, kJan5);
    ASSERT_TRUE(record);
    // 36 bytes is 19 of time stamp, 9 of " ZBXTRAP ", 1 blank, 6 brackets and 1 line feed. With
    // address "a" and detail kReaderHolds - 37, the line is exactly kReaderHolds bytes and not
    // over. One more detail byte makes it over.
    EXPECT_EQ(record->Line.size(), 36 + c.address.size() + c.detail);
    EXPECT_EQ(record->EmptyAddress, c.emptyAddress) << c.detail;
    // With an empty address, kReaderHolds - 36 again makes a line of exactly kReaderHolds bytes
    // and is not over, so OverReaderHolds is set only past kReaderHolds.
    EXPECT_EQ(record->OverReaderHolds, c.over) << c.address << " " << c.detail;
  }
}

}  // namespace
}  // namespace kestrin::trap
