#include "setting/locate.h"

#include <unistd.h>
#include <cerrno>
#include <vector>

namespace kestrin::setting {

std::expected<std::string, Error> ExecutablePath(const char* link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link, target.data(), target.size());
    if (n < 0) return std::unexpected(PathError("readlink", link, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // may have been cut short: ask again with more room
  }
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t kept_dots = 0;  // leading ".." of a relative path, which stay
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > kept_dots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++kept_dots;
      }
      continue;
    }
    parts.push_back(part);
  }
  // The empty result is answered before the string is built: assigning "."
  // over a string that was grown in a loop is what GCC 12 misreads as an
  // overlapping copy (-Wrestrict).
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (const std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string SettingsPath(std::string_view exe) {
  const std::size_t slash = exe.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : exe.substr(0, slash + 1);
  return CleanPath(dir) + "/app.ini";
}

}  // namespace kestrin::setting
