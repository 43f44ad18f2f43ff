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
  EXPECT_FALSE(isOpen(fds[0]));

  Fd writer(fds[1]);
  const int kept = writer.Release();
  EXPECT_FALSE(writer.Valid());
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

  std::optional<int> written = EBADF;
  std::thread send([&] {
    written = WriteAll(writer.Get(), sent);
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
  EXPECT_EQ(WriteAll(-1, ""), std::nullopt);  // nothing to write, nothing tried

  const Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(ReadAll(dir.Get(), got), EISDIR);
}

}  // namespace
}  // namespace kestrin
