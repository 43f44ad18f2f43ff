#include "util/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's struct stat is the library's on these; a 32-bit system's is not.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KESTRIN_GENERIC_SYSCALL 1
#else
#define KESTRIN_GENERIC_SYSCALL 0
#endif

namespace kestrin::sys {

#if KESTRIN_GENERIC_SYSCALL

int OpenAt(int dir, const char* name, int flags, mode_t perm) {
  return static_cast<int>(::syscall(SYS_openat, dir, name, flags, perm));
}
int Close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
ssize_t Read(int fd, void* buffer, std::size_t size) {
  return ::syscall(SYS_read, fd, buffer, size);
}
ssize_t PRead(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::syscall(SYS_pread64, fd, buffer, size, offset);
}
int FStat(int fd, struct stat* st) { return static_cast<int>(::syscall(SYS_fstat, fd, st)); }
int StatAt(int dir, const char* name, struct stat* st, int flags) {
  return static_cast<int>(::syscall(SYS_newfstatat, dir, name, st, flags));
}
int Fcntl(int fd, int command, int argument) {
  return static_cast<int>(::syscall(SYS_fcntl, fd, command, argument));
}
int Flock(int fd, int operation) { return static_cast<int>(::syscall(SYS_flock, fd, operation)); }
ssize_t ReadLink(const char* path, char* buffer, std::size_t size) {
  return ::syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
}

#else

int OpenAt(int dir, const char* name, int flags, mode_t perm) {
  return ::openat(dir, name, flags, perm);
}
int Close(int fd) { return ::close(fd); }
ssize_t Read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t PRead(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}
int FStat(int fd, struct stat* st) { return ::fstat(fd, st); }
int StatAt(int dir, const char* name, struct stat* st, int flags) {
  return ::fstatat(dir, name, st, flags);
}
int Fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int Flock(int fd, int operation) { return ::flock(fd, operation); }
ssize_t ReadLink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

#endif

// The library's own wrapper in every build: what stands in for write(2) in a
// program linked with this one, as the tests that count an entry's writes
// do, sees every write.
ssize_t Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

}  // namespace kestrin::sys
