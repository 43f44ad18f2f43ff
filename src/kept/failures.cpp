#include "kept/failures.h"

#include <string>

#include "logging/labels.h"
#include "util/path.h"

namespace kestrin::kept {
namespace {

namespace label = logging::label;

std::string spaced(std::string_view word) { return " " + std::string(word) + " "; }

// The entry's message: what follows its time, in the brackets the log puts
// around it.
std::string_view messageOf(std::string_view line) {
  const std::size_t at = line.find(" [");
  if (at == std::string_view::npos || !line.starts_with('[')) return {};
  std::string_view message = line.substr(at + 2);
  if (message.ends_with(']')) message.remove_suffix(1);
  return message;
}

// The failure an entry names, without the head of the ERROR entries.
std::string_view failureOf(std::string_view message) {
  for (const std::string_view head : {label::kSendFailed, label::kResendFailed}) {
    if (message.starts_with(head)) {
      message.remove_prefix(head.size());
      if (message.starts_with(' ')) message.remove_prefix(1);
      return message;
    }
  }
  return message;
}

}  // namespace

void ReadFailures(std::string_view text, Failures& failures) {
  const std::string kept = spaced(label::kKept);
  // "not kept:" is "kept:" after this: a request that could not be kept.
  const std::string_view notWord =
      label::kNotKept.substr(0, label::kNotKept.size() - label::kKept.size());
  const std::string aside = spaced(label::kSetAside);
  const std::string as = spaced(label::kSetAsideAs);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view message = messageOf(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view path;
    std::string_view why;
    const std::size_t setAside = message.find(aside);
    const std::size_t at = message.rfind(kept);
    if (setAside != std::string_view::npos) {
      const std::size_t named = message.find(as, setAside);
      if (named == std::string_view::npos) continue;
      path = message.substr(named + as.size());
      why = message.substr(0, setAside);
    } else if (at != std::string_view::npos && !message.substr(0, at + 1).ends_with(notWord)) {
      path = message.substr(at + kept.size());
      // A re-send's entry counts the tries after the path.
      if (const std::size_t tries = path.find(" tries: "); tries != std::string_view::npos) {
        path = path.substr(0, tries);
      }
      why = message.substr(0, at);
    } else {
      continue;
    }
    if (path.empty()) continue;
    failures.insert_or_assign(std::string(BaseName(path)), std::string(failureOf(why)));
  }
}

}  // namespace kestrin::kept
