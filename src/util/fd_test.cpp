/*
 * Tests Fd's ownership and moves against the kernel's own view of which descriptors are open. Also
 * tests the read and write loops over a pipe, temporary files and descriptors that fail.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

// fcntl F_GETFD fails on a descriptor that is not open, so this tells whether the kernel still has
// it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOnWhenMoved) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Fd reader(fds[0]);
    Fd moved(std::move(reader));
    EXPECT_FALSE(reader.Valid());  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(moved.Get(), fds[0]);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_EQ(assigned.Get(), fds[0]);
  }
  // Leaving the block destroys reader, moved and assigned; only assigned still owned the
  // descriptor, and its destructor closed it.
  EXPECT_FALSE(isOpen(fds[0]));

  Fd writer(fds[1]);
  const int kept = writer.Release();
  EXPECT_FALSE(writer.Valid());
  // Reset with nothing owned closes nothing, so the released descriptor stays open until it is
  // taken back and reset below.
  writer.Reset();
  EXPECT_TRUE(isOpen(kept));
  writer.Reset(kept);
  writer.Reset();
  EXPECT_FALSE(isOpen(kept));
}

TEST(Fd, CloseSaysWhetherCloseFailedAndOwnsNothingAfter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]);
  EXPECT_EQ(reader.Close(), std::nullopt);
  EXPECT_FALSE(reader.Valid());
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_EQ(reader.Close(), std::nullopt) << "nothing owned, nothing closed";
  ::close(fds[1]);
  Fd stale(fds[1]);  // closed behind its back
  // The number was closed already, so close fails with EBADF; Close reports it and still leaves
  // the object empty.
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

TEST(WriteAllReadAll, CarryEveryByteThroughAPipeOfLimitedRoom) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  std::string sent(1 << 20, '\0');  // far more than a pipe holds at once
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);

  // Starts as an error, so a thread that never stored its result fails the check below.
  std::optional<int> written = EBADF;
  std::thread send([&] {
    written = WriteAll(writer.Get(), sent);
    // Closing the write end is what lets ReadAll see end of file; without it the read would wait
    // on the pipe.
    writer.Reset();
  });
  std::string got = "before:";
  const std::optional<int> read = ReadAll(reader.Get(), got);
  send.join();
  EXPECT_EQ(written, std::nullopt);
  EXPECT_EQ(read, std::nullopt);
  EXPECT_EQ(got, "before:" + sent);
}

TEST(WriteAllReadAll, GiveTheErrnoOfAFailure) {
  std::string got = "kept";
  EXPECT_EQ(ReadAll(-1, got), EBADF);
  EXPECT_EQ(got, "kept");
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  // An empty view never enters the loop, so even a bad descriptor gives success.
  EXPECT_EQ(WriteAll(-1, ""), std::nullopt);  // nothing to write, nothing tried

  const Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(ReadAll(dir.Get(), got), EISDIR);
}

// A file of `text` with its offset at its start.
Fd fileOf(const std::string& text) {
  // O_TMPFILE makes an unnamed file in /tmp. A failed write or seek resets it, so the caller sees
  // an invalid Fd.
  Fd file(::open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (file.Valid() && (WriteAll(file.Get(), text) || ::lseek(file.Get(), 0, SEEK_SET) != 0)) {
    file.Reset();
  }
  return file;
}

TEST(ReadAllOfASize, GivesTheWholeFileWhateverTheSizeSaid) {
  std::string text(70'000, '\0');  // more than one read of ReadAll's own takes
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 % 251);
  // The exact size, zero, too small and too large must each still give the whole file, since the
  // size only sets the room of the first read.
  for (const std::size_t size : {text.size(), std::size_t{0}, std::size_t{100}, 2 * text.size()}) {
    const Fd file = fileOf(text);
    ASSERT_TRUE(file.Valid());
    std::string got = "before:";
    EXPECT_EQ(ReadAll(file.Get(), got, size), std::nullopt) << size;
    EXPECT_EQ(got, "before:" + text) << size;
  }
  const Fd empty = fileOf("");
  ASSERT_TRUE(empty.Valid());
  std::string got = "kept";
  EXPECT_EQ(ReadAll(empty.Get(), got, 0), std::nullopt);
  EXPECT_EQ(got, "kept");
}

TEST(ReadAllOfASize, GivesTheErrnoOfAFailureAndKeepsWhatWasThere) {
  std::string got = "kept";
  EXPECT_EQ(ReadAll(-1, got, 16), EBADF);
  EXPECT_EQ(got, "kept");
  const Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(ReadAll(dir.Get(), got, 16), EISDIR);
  EXPECT_EQ(got, "kept");
}

}  // namespace
}  // namespace kestrin
