/*
 * Forwards the system environment's transport questions to the sender, and answers file questions
 * from the system itself; Env's own non-virtual methods serve fakes too.
 */
#include "env/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrin::env {

std::expected<std::unique_ptr<sender::Transport>, Error> SystemEnv::MakeTransport(
    const tls::Settings& settings) {
  return sender::MakeTransport(settings);
}

bool SystemEnv::NeedsLoading(const tls::Settings& settings) const {
  return sender::NeedsLoading(settings);
}

std::optional<int> Env::Access(const std::string& path, int mode) const {
  // AT_EACCESS checks with the effective user and group, not the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
  return errno;
}

bool Env::Missing(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace kestrin::env
