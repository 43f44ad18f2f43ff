#include "setting/locate.h"

#include <unistd.h>
#include <cerrno>

#include "util/sys.h"

namespace kestrin::setting {

std::expected<std::string, Error> ExecutablePath(const char* link) {
  // Read into the stack first: a path that fits costs one copy and no
  // filling of a buffer that the link then overwrites.
  char buffer[512];
  char* into = buffer;
  std::size_t room = sizeof buffer;
  std::string target;
  for (;;) {
    const ssize_t n = sys::ReadLink(link, into, room);
    if (n < 0) return std::unexpected(PathError("readlink", link, errno));
    if (static_cast<std::size_t>(n) < room) {
      if (into == buffer) {
        target.assign(buffer, static_cast<std::size_t>(n));
      } else {
        target.resize(static_cast<std::size_t>(n));
      }
      break;
    }
    room *= 2;  // may have been cut short: ask again with more room
    target.resize(room);
    into = target.data();
  }
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  // One pass into the result: a ".." takes back the element before it, so a
  // path is cleaned with no list of its parts (every run cleans its own).
  std::string out;
  out.reserve(path.size() + 16);  // room too for the file name a caller appends
  std::size_t kept = 0;           // the leading ".." of a relative path, which stay
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > kept) {
        const std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos ? 0 : cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
        kept = out.size();
      }
      continue;
    }
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  // The empty result is answered apart: assigning "." over a string that was
  // grown in a loop is what GCC 12 misreads as an overlapping copy
  // (-Wrestrict).
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

std::string SettingsPath(std::string_view exe) {
  const std::size_t slash = exe.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : exe.substr(0, slash + 1);
  return CleanPath(dir).append("/app.ini");
}

}  // namespace kestrin::setting
