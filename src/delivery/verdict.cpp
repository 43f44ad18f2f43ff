#include "delivery/verdict.h"

namespace kestrin::delivery {
namespace {

Verdict onNew(const Facts& facts, std::int64_t now, const Terms& terms) {
  // Kept in an outage, it waits for its time all the same: sent before, it
  // would be refused and dropped.
  const std::int64_t notBefore = terms.NotBefore > now ? terms.NotBefore : 0;
  switch (facts.Said) {
    case Answer::kTaken:
      return {Act::kRemove, Because::kTaken, {}, false};
    case Answer::kRefusedInPart:
      return {Act::kDrop, Because::kRefusedInPart, {}, false};
    case Answer::kRefusedWhole: {
      // Its first refusal: it waits once, whatever the time the exchange
      // took, and counts one answer already: refused again after its time,
      // it is dropped.
      const std::int64_t until = notBefore > 0 ? notBefore : terms.Wait > 0 ? now + terms.Wait : 0;
      if (until <= now) return {Act::kDrop, Because::kNoWait, {}, false};
      return {Act::kKeep, Because::kNotLoadedYet, {1, until}, false};
    }
    case Answer::kTry:
      return {Act::kKeep, Because::kTry, {1, notBefore}, false};
    case Answer::kOutage:
      return {Act::kKeep, Because::kOutage, {0, notBefore}, false};
  }
  return {};
}

Verdict onKept(const Facts& facts, std::int64_t now, const Terms& terms) {
  const spool::Marks& marks = facts.Marks;
  switch (facts.Said) {
    case Answer::kTaken:
      return {Act::kRemove, Because::kTaken, marks, false};
    case Answer::kRefusedInPart:
      return {Act::kDrop, Because::kRefusedInPart, marks, false};
    case Answer::kRefusedWhole:
      // Most likely items the server has not loaded yet (a host or a list
      // it learnt a moment ago). It waits once, and is sent once more after
      // that, behind nothing; refused again, it is dropped. Early re-tries
      // while the server may still be loading them are all one wait.
      if (terms.RetryAt > now) {
        const std::int64_t tries = HadItsWait(marks) ? marks.Tries : marks.Tries + 1;
        return {Act::kMark, Because::kNotLoadedYet, {tries, terms.RetryAt}, false};
      }
      if (!HadItsWait(marks) && terms.Wait > 0) {
        return {Act::kMark, Because::kNotLoadedYet, {marks.Tries + 1, now + terms.Wait}, false};
      }
      return {Act::kDrop, Because::kRefusedAgain, marks, false};
    case Answer::kOutage:
      // An outage, or our side refused: kept as it is, and so is the rest
      // of its route: all of it, but for a route of its own.
      return {Act::kStop, Because::kOutage, marks, !facts.OwnRoute};
    case Answer::kTry: {
      const spool::Marks next{marks.Tries + 1, marks.NotBefore};
      const bool tooMany = terms.MaxTries > 0 && next.Tries >= terms.MaxTries;
      const bool tooOld = terms.MaxAge > 0 && now - facts.Oldest >= terms.MaxAge;
      if (tooMany || tooOld) return {Act::kSetAside, Because::kTooOften, next, false};
      return {Act::kMark, Because::kTry, next, true};
    }
  }
  return {};
}

Verdict onBatch(const Facts& facts) {
  switch (facts.Said) {
    case Answer::kTaken:
      return {Act::kRemove, Because::kTaken, {}, false};
    case Answer::kOutage:
      return {Act::kStop, Because::kOutage, {}, !facts.OwnRoute};
    case Answer::kRefusedInPart:
    case Answer::kRefusedWhole:
    case Answer::kTry:
      // One at a time, so that what the server takes leaves and the rest
      // meets its own rules.
      return {Act::kSplit, Because::kAnswered, {}, false};
  }
  return {};
}

}  // namespace

Answer AnswerOf(const std::optional<Error>& failure, bool answered,
                const sender::InfoCounts& counts, std::size_t values) {
  if (!failure) return Answer::kTaken;
  if (failure->Is(Error::Kind::Rejected)) {
    return counts.Processed == 0u && counts.Failed == values ? Answer::kRefusedWhole
                                                             : Answer::kRefusedInPart;
  }
  // An answer that is no "success" counts towards setting the request
  // aside; an outage never does.
  return answered ? Answer::kTry : Answer::kOutage;
}

Verdict Decide(const Facts& facts, std::int64_t now, const Terms& terms) {
  switch (facts.Of) {
    case Standing::kNew:
      return onNew(facts, now, terms);
    case Standing::kKept:
      return onKept(facts, now, terms);
    case Standing::kBatch:
      return onBatch(facts);
  }
  return {};
}

bool HadItsWait(const spool::Marks& marks) { return marks.NotBefore > 0 && marks.Tries > 0; }

}  // namespace kestrin::delivery
