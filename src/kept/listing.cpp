/*
 * Turns a spool's contents and the failures read from the log into the listing. Lines walks the
 * kept requests first, then the files set aside, and writes one line per value through textLine or
 * jsonLine. Both of those look up the last failure by the request's file name through failureOf
 * and show times through LocalDateTime. A set-aside file with no items still gets one line, which
 * gives its size and change time. Only the text form ends with a line that counts values, requests
 * and files set aside.
 */
#include "kept/listing.h"

#include <algorithm>

#include "logging/time_text.h"
#include "sender/json.h"
#include "util/quote.h"

namespace kestrin::kept {
namespace {

// A host or key as it is when a person can read it back unchanged; quoted
// when it is empty or holds a blank, a quote or what does not print.
std::string shown(std::string_view text) {
  // A quoted form exactly two bytes longer than the text is taken to mean Quote only added the
  // quote marks. With no blank or quote either, the text shows bare, so a key holding a blank is
  // shown quoted.
  const std::string quoted = Quote(text);
  const bool plain = !text.empty() && quoted.size() == text.size() + 2 &&
                     text.find_first_of(" \"") == std::string_view::npos;
  return plain ? std::string(text) : quoted;
}

// The number and then the word: 1 gives "1 second", while 0 and 90 take the plural word.
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The wait a request is under: none, over, or until when.
std::string waitText(const spool::Marks& marks, std::int64_t now) {
  // A NotBefore of 0 means no wait was set. One at or before now is already due. Otherwise the
  // seconds left are shown, so NotBefore = now + 90 gives "(90 seconds)"; NotBefore > now here, so
  // the unsigned cast cannot wrap.
  if (marks.NotBefore == 0) return "sent by the next run";
  if (marks.NotBefore <= now) return "due since " + LocalDateTime(marks.NotBefore);
  return "waits until " + LocalDateTime(marks.NotBefore) + " (" +
         plural(static_cast<std::uint64_t>(marks.NotBefore - now), "second", "seconds") + ")";
}

std::string_view failureOf(const spool::KeptFile& file, const Failures& failures) {
  // A file with no map entry gives an empty view, which the callers treat as no known failure. The
  // view points into the map.
  const auto found = failures.find(file.Name);
  return found == failures.end() ? std::string_view{} : std::string_view(found->second);
}

void textLine(std::string& out, const sender::ItemValue& item, const spool::KeptFile& file,
              const Failures& failures, std::int64_t now, bool aside) {
  // Set-aside lines lead with the .bad- file name and end without a request name; kept lines put
  // the request name last instead.
  if (aside) out.append("set aside ").append(file.Name).append(": ");
  out.append(shown(item.Host)).append(" ").append(shown(item.Key)).append(" ");
  out.append(Quote(item.Value)).append(" at ").append(LocalDateTime(item.Clock));
  out.append("; tries ").append(std::to_string(file.Marked.Tries)).append("; ");
  // A set-aside file is never sent, so no wait is shown for it.
  out.append(aside ? "never sent" : waitText(file.Marked, now));
  const std::string_view failure = failureOf(file, failures);
  out.append("; last failure: ");
  // With no reason from the log, the line gives the file's change time instead.
  out.append(failure.empty() ? "not in the log of " + LocalDateTime(file.Changed) : failure);
  if (!aside) out.append("; request ").append(file.Name);
  out.push_back('\n');
}

void member(std::string& out, std::string_view name) {
  // Relies on jsonLine having pushed '{' as the last byte of out: the first member gets no comma,
  // and every later one gets a leading comma.
  out.append(out.back() == '{' ? "\"" : ",\"").append(name).append("\":");
}

void jsonLine(std::string& out, const sender::ItemValue* item, const spool::KeptFile& file,
              const Failures& failures, bool aside) {
  out.push_back('{');
  // Item fields, tries and not_before appear only with an item. An itemless set-aside file gets
  // bytes instead, so a script can tell the two apart by which members appear.
  if (item != nullptr) {
    member(out, "host");
    sender::AppendJsonString(out, item->Host);
    member(out, "key");
    sender::AppendJsonString(out, item->Key);
    member(out, "value");
    sender::AppendJsonString(out, item->Value);
    member(out, "clock");
    sender::AppendJsonInt(out, item->Clock);
    member(out, "ns");
    sender::AppendJsonInt(out, item->Ns);
    member(out, "time");
    sender::AppendJsonString(out, LocalDateTime(item->Clock));
    member(out, "tries");
    sender::AppendJsonInt(out, file.Marked.Tries);
    member(out, "not_before");
    sender::AppendJsonInt(out, file.Marked.NotBefore);
  }
  member(out, "request");
  sender::AppendJsonString(out, file.Name);
  member(out, "set_aside");
  out.append(aside ? "true" : "false");
  if (item == nullptr) {
    member(out, "bytes");
    sender::AppendJsonInt(out, static_cast<std::int64_t>(file.Bytes));
  }
  member(out, "changed");
  sender::AppendJsonInt(out, file.Changed);
  member(out, "failure");
  sender::AppendJsonString(out, failureOf(file, failures));
  out.append("}\n");
}

}  // namespace

std::string Lines(const spool::Contents& contents, const Failures& failures, std::int64_t now,
                  Form form) {
  std::string out;
  // Counts only the items of kept requests, so set-aside values are left out of the summary's
  // value count.
  std::uint64_t values = 0;
  for (const spool::KeptFile& file : contents.Requests) {
    values += file.Items.size();
    for (const sender::ItemValue& item : file.Items) {
      if (form == Form::kJson) {
        jsonLine(out, &item, file, failures, false);
      } else {
        textLine(out, item, file, failures, now, false);
      }
    }
  }
  for (const spool::KeptFile& file : contents.SetAside) {
    if (form == Form::kJson) {
      // An itemless set-aside file still gets one object, so every file the spool lists appears in
      // the JSON.
      if (file.Items.empty()) jsonLine(out, nullptr, file, failures, true);
      for (const sender::ItemValue& item : file.Items) jsonLine(out, &item, file, failures, true);
      continue;
    }
    // A set-aside file with no items held no whole request, so its size and change time are all
    // the listing can show.
    if (file.Items.empty()) {
      out.append("set aside ").append(file.Name).append(": ");
      out.append(plural(file.Bytes, "byte", "bytes")).append(" since ");
      out.append(LocalDateTime(file.Changed)).append(", no whole request, never sent\n");
    }
    for (const sender::ItemValue& item : file.Items) {
      textLine(out, item, file, failures, now, true);
    }
  }
  // JSON gets no summary line, so an empty spool gives an empty string here.
  if (form == Form::kJson) return out;
  // An empty spool wrote nothing in the loops above, so "nothing kept" is the whole text.
  if (contents.Requests.empty() && contents.SetAside.empty()) return "nothing kept\n";
  out.append(plural(values, "value", "values")).append(" kept in ");
  out.append(plural(contents.Requests.size(), "request", "requests"));
  if (!contents.SetAside.empty()) {
    out.append(", ").append(plural(contents.SetAside.size(), "file", "files"));
    out.append(" set aside (.bad-*), never sent");
  }
  out.append("\n");
  return out;
}

}  // namespace kestrin::kept
