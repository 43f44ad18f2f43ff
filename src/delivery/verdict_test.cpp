// The one table of what becomes of a request after an answer: a row per
// case, with the reason the row exists.
#include "delivery/verdict.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrin::delivery {
namespace {

// A fixed clock for every Decide call, so each row's times read as offsets from it: kNow + 120 is
// a wait of 120 s from the answer, and kNow - 86400 is a value a day old.
constexpr std::int64_t kNow = 1'700'000'000;

// Each row is passed to AnswerOf with the same last argument, 2, so the rows about every value or
// fewer than sent are judged against that one number. A Rejected failure with counts {0, 2, 2} is
// refused whole, with {0, 1, 1} only in part, and with no counts at all also only in part.
TEST(AnswerOf, SortsWhatAnExchangeCameTo) {
  // One Rejected error serves every row where the server turned values down, and there the counts
  // alone choose between whole and in part. The other rows show the answered flag deciding:
  // BadInput with a reply is kTry, and without one it is kOutage.
  const Error rejected("zabbix reply: items failed", Error::Kind::Rejected);
  // An unnamed row type: a null failure stands for a success, and why is streamed into each
  // failure message so that a failing row names itself.
  const struct {
    const char* why;
    std::optional<Error> failure;
    bool answered;
    sender::InfoCounts counts;
    Answer said;
  } rows[] = {
      {"no failure: taken", std::nullopt, true, {1, 0, 1}, Answer::kTaken},
      {"every value failed", rejected, true, {0, 2, 2}, Answer::kRefusedWhole},
      {"some value taken", rejected, true, {1, 1, 2}, Answer::kRefusedInPart},
      {"fewer failed than sent: not every value",
       rejected,
       true,
       {0, 1, 1},
       Answer::kRefusedInPart},
      {"no counts to show it was every value", rejected, true, {}, Answer::kRefusedInPart},
      {"answered other than success",
       Error("response \"failed\"", Error::Kind::Other),
       true,
       {},
       Answer::kTry},
      {"answered, but no Zabbix reply",
       Error("no ZBXD header", Error::Kind::BadInput),
       true,
       {},
       Answer::kTry},
      {"closed without a byte",
       Error("empty reply", Error::Kind::BadInput),
       false,
       {},
       Answer::kOutage},
      {"not reached",
       Error("connection refused", Error::Kind::Unreachable),
       false,
       {},
       Answer::kOutage},
      {"our key refused: mended, every value goes",
       Error("tls: refused", Error::Kind::Refused),
       false,
       {},
       Answer::kOutage},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AnswerOf(row.failure, row.answered, row.counts, 2), row.said) << row.why;
  }
}

// One case of Decide: the facts of a request and its answer, the terms in force, and the verdict
// the row expects.
struct Row {
  const char* why;
  Facts facts;
  Terms terms;
  Verdict verdict;
};

// GoogleTest finds this PrintTo by argument-dependent lookup and uses it to show a parameter, so a
// failing table row is reported by its why rather than by its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.why; }

// Builds a Row from its four parts, so the table can list them positionally with braced facts,
// terms and verdicts.
Row row(const char* why, Facts facts, Terms terms, Verdict verdict) {
  return {why, facts, terms, verdict};
}

using enum Standing;
using enum Act;

// Terms of the settings' defaults: 10 tries, a day, RefusedWait 120 s.
constexpr Terms kDefaults{10, 86400, 120, 0};
// Default terms with another refusal wait and a not-before time. The rows expect the mark's time
// to be the later of now + wait and notBefore: withWait(60, kNow + 300) gives kNow + 300,
// withWait(600, kNow - 1) gives kNow + 600, and a wait of 0 ends in a drop.
constexpr Terms withWait(std::int64_t wait, std::int64_t notBefore = 0) {
  return {10, 86400, wait, notBefore, 0};
}
// Refused whole while the server may still be loading the items, with its
// next early re-try at `retryAt` (DiscoveryRetry).
constexpr Terms withRetry(std::int64_t retryAt) { return {10, 86400, 120, 0, retryAt}; }

// Every row is checked by DecideTable below. In each verdict the inner braces are its marks, a
// count and then a time, and a trailing true or false is Stops. Every kTry row adds one to the
// count, whether it is set aside or not (2 becomes 3, 100 becomes 101), while refused-whole rows
// under early re-tries leave a count of 1 as it was.
const Row kRows[] = {
    // The run's own request, sent first.
    row("new, taken: nothing to keep", {Answer::kTaken, kNew}, kDefaults,
        {kRemove, Because::kTaken}),
    row("new, refused in part: a later try would be refused the same",
        {Answer::kRefusedInPart, kNew}, kDefaults, {kDrop, Because::kRefusedInPart}),
    row("new, refused whole: waits once for items the server has not loaded, one answer counted",
        {Answer::kRefusedWhole, kNew}, kDefaults, {kKeep, Because::kNotLoadedYet, {1, kNow + 120}}),
    row("new, refused whole with patience: waits until its items are made",
        {Answer::kRefusedWhole, kNew}, withWait(60, kNow + 300),
        {kKeep, Because::kNotLoadedYet, {1, kNow + 300}}),
    row("new, refused whole after its patience passed (a slow exchange): its own wait from now",
        {Answer::kRefusedWhole, kNew}, withWait(600, kNow - 1),
        {kKeep, Because::kNotLoadedYet, {1, kNow + 600}}),
    row("new, refused whole with RefusedWait 0: not kept", {Answer::kRefusedWhole, kNew},
        withWait(0), {kDrop, Because::kNoWait}),
    row("new, an outage: kept, no try", {Answer::kOutage, kNew}, kDefaults,
        {kKeep, Because::kOutage, {0, 0}}),
    row("new, an outage with patience: kept to wait for its time all the same",
        {Answer::kOutage, kNew}, withWait(120, kNow + 300),
        {kKeep, Because::kOutage, {0, kNow + 300}}),
    row("new, an outage with patience already past: no mark", {Answer::kOutage, kNew},
        withWait(120, kNow), {kKeep, Because::kOutage, {0, 0}}),
    row("new, answered other than success: kept, one try counted", {Answer::kTry, kNew}, kDefaults,
        {kKeep, Because::kTry, {1, 0}}),
    row("new, answered other than success with one try allowed: never set aside at once",
        {Answer::kTry, kNew}, {1, 86400, 120, 0}, {kKeep, Because::kTry, {1, 0}}),

    // A kept request, re-sent alone.
    row("kept, taken: leaves the spool", {Answer::kTaken, kKept, {2, 0}}, kDefaults,
        {kRemove, Because::kTaken, {2, 0}}),
    row("kept, refused in part: leaves the spool, the rest was stored",
        {Answer::kRefusedInPart, kKept}, kDefaults, {kDrop, Because::kRefusedInPart}),
    row("kept, refused whole the first time: waits once, holding back nothing",
        {Answer::kRefusedWhole, kKept}, kDefaults,
        {kMark, Because::kNotLoadedYet, {1, kNow + 120}}),
    row("kept through an outage past its time, refused whole: waits once more",
        {Answer::kRefusedWhole, kKept, {0, kNow - 10}}, kDefaults,
        {kMark, Because::kNotLoadedYet, {1, kNow + 120}}),
    row("kept after tries without a wait, refused whole: tries are no wait",
        {Answer::kRefusedWhole, kKept, {3, 0}}, kDefaults,
        {kMark, Because::kNotLoadedYet, {4, kNow + 120}}),
    row("kept, refused whole after its one wait: dropped",
        {Answer::kRefusedWhole, kKept, {1, kNow - 1}}, kDefaults,
        {kDrop, Because::kRefusedAgain, {1, kNow - 1}}),
    row("kept after its first refusal, refused whole before the server could have synced: "
        "tried again soon, no try counted, holding back nothing",
        {Answer::kRefusedWhole, kKept, {1, kNow - 1}}, withRetry(kNow + 20),
        {kMark, Because::kNotLoadedYet, {1, kNow + 20}}),
    row("kept unsent, refused whole early: that is its one wait, counted once",
        {Answer::kRefusedWhole, kKept, {0, kNow - 1}}, withRetry(kNow + 20),
        {kMark, Because::kNotLoadedYet, {1, kNow + 20}}),
    row("kept, early re-tries over (the next one is now): refused again, dropped as without them",
        {Answer::kRefusedWhole, kKept, {1, kNow - 1}}, withRetry(kNow),
        {kDrop, Because::kRefusedAgain, {1, kNow - 1}}),
    row("kept, answered other than success while early re-tries run: a try as ever",
        {Answer::kTry, kKept, {1, kNow - 1}}, withRetry(kNow + 20),
        {kMark, Because::kTry, {2, kNow - 1}, true}),
    row("kept, refused whole with no wait to give (the gate's, or RefusedWait 0): dropped",
        {Answer::kRefusedWhole, kKept}, withWait(0), {kDrop, Because::kRefusedAgain}),
    row("kept, an outage: stays as it is, and re-sending stops",
        {Answer::kOutage, kKept, {2, kNow - 5}}, kDefaults,
        {kStop, Because::kOutage, {2, kNow - 5}, true}),
    row("kept on a route of its own (its host's proxy), an outage: stays, and only that route "
        "stops; no try counted",
        {Answer::kOutage, kKept, {2, kNow - 5}, 0, true}, kDefaults,
        {kStop, Because::kOutage, {2, kNow - 5}, false}),
    row("kept, answered other than success: a try counted, its time kept; the rest would meet "
        "the same, so re-sending stops",
        {Answer::kTry, kKept, {2, kNow - 5}}, kDefaults,
        {kMark, Because::kTry, {3, kNow - 5}, true}),
    row("kept, answered other than success for the last try allowed: set aside",
        {Answer::kTry, kKept, {2, 0}}, {3, 86400, 120, 0}, {kSetAside, Because::kTooOften, {3, 0}}),
    row("kept, answered other than success a day after its oldest value: set aside",
        {Answer::kTry, kKept, {}, kNow - 86400}, kDefaults,
        {kSetAside, Because::kTooOften, {1, 0}}),
    row("kept, a second younger than the age limit: a try", {Answer::kTry, kKept, {}, kNow - 86399},
        kDefaults, {kMark, Because::kTry, {1, 0}, true}),
    row("kept, with no limits set: tries go on", {Answer::kTry, kKept, {100, 0}, 1}, {0, 0, 120, 0},
        {kMark, Because::kTry, {101, 0}, true}),

    // Kept requests sent as one.
    row("a batch taken: each leaves the spool", {Answer::kTaken, kBatch}, kDefaults,
        {kRemove, Because::kTaken}),
    row("a batch in an outage: all stay, re-sending stops", {Answer::kOutage, kBatch}, kDefaults,
        {kStop, Because::kOutage, {}, true}),
    row("a batch on a route of its own in an outage: all stay, the other routes go on",
        {Answer::kOutage, kBatch, {}, 0, true}, kDefaults, {kStop, Because::kOutage, {}, false}),
    row("a batch refused in part: each alone, so that what the server takes leaves",
        {Answer::kRefusedInPart, kBatch}, kDefaults, {kSplit, Because::kAnswered}),
    row("a batch refused whole: each alone meets its own wait", {Answer::kRefusedWhole, kBatch},
        kDefaults, {kSplit, Because::kAnswered}),
    row("a batch answered other than success: each alone counts its own try",
        {Answer::kTry, kBatch}, kDefaults, {kSplit, Because::kAnswered}),
};

// Runs GivesTheRowsVerdict once for each entry of kRows.
class DecideTable : public ::testing::TestWithParam<Row> {};

TEST_P(DecideTable, GivesTheRowsVerdict) {
  const Row& row = GetParam();
  Facts facts = row.facts;
  // Unless the row says, the request's values are of now.
  if (facts.Oldest == 0) facts.Oldest = kNow;
  // Every row is judged at the same kNow, so the age-limit rows are exact: an Oldest of kNow -
  // 86400 is a full day and is set aside, while kNow - 86399 is a second short and is still a try.
  const Verdict verdict = Decide(facts, kNow, row.terms);
  EXPECT_EQ(verdict.Do, row.verdict.Do);
  EXPECT_EQ(verdict.Why, row.verdict.Why);
  // Marks are compared only for kKeep, kMark and kSetAside; for kRemove, kDrop, kStop and kSplit,
  // any marks a row lists go unchecked.
  if (row.verdict.Do == kKeep || row.verdict.Do == kMark || row.verdict.Do == kSetAside) {
    EXPECT_EQ(verdict.Marks, row.verdict.Marks);
  }
  // Stops is checked on every row, so a row that lists no Stops expects its default.
  EXPECT_EQ(verdict.Stops, row.verdict.Stops);
}

// Makes one test for each kRows entry; a failure prints the row through PrintTo.
INSTANTIATE_TEST_SUITE_P(Rows, DecideTable, ::testing::ValuesIn(kRows));

}  // namespace
}  // namespace kestrin::delivery
