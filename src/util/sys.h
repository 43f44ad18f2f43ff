// The system calls of a run's common path, each as the C library's wrapper
// of the same name behaves: -1 and errno on failure.
//
// On 64-bit Linux all but Write go through the library's one generic entry,
// syscall(2). The program is linked to bind a library function at its first
// call, some 700 instructions each, and one process runs per event: an alarm
// would otherwise bind a dozen wrappers, a fifth of its own work. Elsewhere,
// and in builds whose sanitizers watch the wrappers, the wrappers are called.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

namespace kestrin::sys {

int OpenAt(int dir, const char* name, int flags, mode_t perm = 0);
int Close(int fd);
ssize_t Read(int fd, void* buffer, std::size_t size);
ssize_t Write(int fd, const void* data, std::size_t size);
ssize_t PRead(int fd, void* buffer, std::size_t size, off_t offset);
int FStat(int fd, struct stat* st);
// fstatat(2): `flags` 0 follows a link in the last element as stat does,
// AT_SYMLINK_NOFOLLOW examines the link itself as lstat does.
int StatAt(int dir, const char* name, struct stat* st, int flags);
int Fcntl(int fd, int command, int argument = 0);
int Flock(int fd, int operation);
ssize_t ReadLink(const char* path, char* buffer, std::size_t size);

}  // namespace kestrin::sys
