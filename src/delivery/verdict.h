// What becomes of a request after the server's answer, decided in one pure
// table for every shape a request is sent in: the run's own request, sent
// first (Forward); a kept one, re-sent alone; kept ones sent together in a
// batch. The glue that sends, keeps, marks and removes, and writes the
// entries, acts on the verdict; nothing here reads a clock, the spool or
// the settings.
//
// A redirect is followed below this (sender/redirect.h): one to a proxy
// that cannot be reached is an outage, of the request's route alone when it
// goes by a route of its own (Facts::OwnRoute).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sender/reply.h"
#include "spool/record.h"
#include "util/error.h"

namespace kestrin::delivery {

// What one exchange came to, as far as the request's fate goes.
enum class Answer {
  kTaken,          // the server took every value
  kRefusedInPart,  // it took the request and refused some of its values
  kRefusedWhole,   // it took the request and refused every value ("failed: N" of N)
  kTry,            // it answered, but other than "success" or not as Zabbix does
  kOutage,         // no answer: not reached, gone, late, or our side refused (keys, settings)
};

// The answer of an exchange that failed with `failure` (nothing: taken
// whole), after some reply came (`answered`) with the counts of its info,
// to a request of `values` values.
Answer AnswerOf(const std::optional<Error>& failure, bool answered,
                const sender::InfoCounts& counts, std::size_t values);

// Where the request stands.
enum class Standing {
  kNew,    // the run's own, in no spool yet
  kKept,   // kept by a run, re-sent alone
  kBatch,  // kept requests sent as one
};

// What the request was sent as, besides the answer.
struct Facts {
  Answer Said = Answer::kTaken;
  Standing Of = Standing::kNew;
  spool::Marks Marks{};     // a kept request's
  std::int64_t Oldest = 0;  // wall-clock seconds of its oldest value
  // A kept one's, or a batch's: it goes by a route of its own (the proxy
  // its host was redirected to, or its host alone once redirects were met),
  // so that an outage there holds back that route only.
  bool OwnRoute = false;
};

// The limits an answer is judged by, from the settings, the route's gate
// and the request's patience.
struct Terms {
  // A kept request answered other than "success" this many times (0: no
  // limit), or this many seconds after its oldest value (0: no limit), is
  // set aside (SpoolMaxTries, SpoolMaxAge).
  std::int64_t MaxTries = 0;
  std::int64_t MaxAge = 0;
  // Seconds a request refused whole waits, once, for the server to load its
  // items; 0: it does not wait.
  std::int64_t Wait = 0;
  // A new request's: wall-clock seconds before which it is not worth
  // sending again (its items are only being made); 0: none.
  std::int64_t NotBefore = 0;
  // A kept one's, refused whole while the server may still be loading its
  // items: wall-clock seconds when it is next worth sending. Until then it
  // is tried again without a try counted, and its one wait is the time
  // up to the last of these; 0 (or passed): none.
  std::int64_t RetryAt = 0;
};

enum class Act {
  kRemove,    // the server has it: it leaves the spool; a new one is not kept
  kKeep,      // a new one is kept, with Marks
  kMark,      // a kept one stays, with Marks
  kSetAside,  // a kept one is set aside (".bad-NAME"), never sent again
  kDrop,      // it is not kept, or leaves the spool: the server refuses it, or some of it
  kStop,      // a kept one stays as it is
  kSplit,     // a batch: each of its requests goes again alone
};

// The rule that gave the verdict, for the entry that tells of it.
enum class Because {
  kTaken,
  kRefusedInPart,  // what the server refused it would refuse again
  kNotLoadedYet,   // refused whole: it waits once for the server to load its items
  kNoWait,         // refused whole, with no wait to give it
  kRefusedAgain,   // refused whole after its one wait
  kOutage,         // the server was not reached, or refused our side
  kTry,            // the server answered other than "success"
  kTooOften,       // ... as often, or as late, as the limits allow
  kAnswered,       // a batch answered other than "success" whole
};

struct Verdict {
  Act Do = Act::kRemove;
  Because Why = Because::kTaken;
  spool::Marks Marks{};  // kKeep, kMark, kSetAside: the request's marks from now on
  bool Stops = false;    // re-sending stops after it (kStop: of its own route only, when not)
};

// The verdict on a request that `facts` tell of, at wall-clock second `now`.
Verdict Decide(const Facts& facts, std::int64_t now, const Terms& terms);

// Whether a kept request with `marks` has had its one wait: it was kept
// to wait, and answered, or given its wait, since. Refused whole again, it
// is dropped.
bool HadItsWait(const spool::Marks& marks);

}  // namespace kestrin::delivery
