// Opening through links and refusing what would block, in a temporary tree.
#include "util/open_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Each test gets its own mkdtemp tree holding a/b/file and a top-level file. Their texts differ,
// so a read shows which one a link reached.
class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrin-open-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    fs::create_directories(dir + "/a/b");
    write("a/b/file", "in b\n");
    write("file", "at top\n");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form, so a failed cleanup does not throw from TearDown.
    fs::remove_all(dir, ec);
  }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(dir + "/" + relative, std::ios::binary) << text;
  }
  void link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, dir + "/" + relative);
  }
  // What `fd` reads from its start; closes it.
  static std::string drain(int fd) {
    std::string text;
    char buffer[256];
    // pread at the length read so far, so the offset the open left does not matter.
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, text.size())) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }
  // The text read through `relative`, or "error: " and the failure.
  std::string through(const std::string& relative) {
    auto fd = OpenThroughOwnLinks(dir + "/" + relative, O_RDONLY);
    if (!fd) return "error: " + fd.error().Message();
    return drain(*fd);
  }

  std::string dir;
};

TEST_F(OpenFile, FollowsOwnLinksFromTheLinksDirectory) {
  // Links cover relative and absolute targets, .., a chain, a dangling target, a loop and a target
  // ending in a slash. Each is checked as the text it reaches or the error message.
  link("b/file", "a/rel");            // relative to a/, not to the working directory
  link(dir + "/a/b/file", "a/abs");   // absolute
  link("../../file", "a/b/up");       // .. from the link's directory
  link("rel", "a/chain");             // a link to a link, each taken from its own directory
  link("a/b/../b/file", "via-dirs");  // directories in the target are the system's to follow
  link("missing", "a/dangling");
  link("loop2", "a/loop1");
  link("loop1", "a/loop2");
  link("b/", "a/to-dir-slash");
  // a/loop1 stops once more than the allowed number of links has been followed. a/to-dir-slash
  // ends in a slash, so it goes straight to OpenAt and is refused as a directory. a/missing/file
  // and file/x fail when the directory part is opened.
  const std::pair<std::string, std::string> cases[] = {
      {"a/rel", "in b\n"},
      {"a/abs", "in b\n"},
      {"a/b/up", "at top\n"},
      {"a/chain", "in b\n"},
      {"via-dirs", "in b\n"},
      {"a/dangling", "error: no such file or directory"},
      {"a/loop1", "error: too many levels of symbolic links"},
      {"a/to-dir-slash", "error: is a directory"},
      {"a/missing/file", "error: no such file or directory"},
      {"file/x", "error: not a directory"},
  };
  for (const auto& [relative, want] : cases) EXPECT_EQ(through(relative), want) << relative;
}

TEST_F(OpenFile, RelativePathsStartAtTheWorkingDirectory) {
  link("b/file", "a/rel");
  const fs::path saved = fs::current_path();
  // The working directory is process-wide, so it is restored before any assertion can end the test
  // and leave it changed.
  fs::current_path(dir + "/a");
  // With no slash there is no directory to open, so both paths start at AT_FDCWD.
  auto plain = OpenThroughOwnLinks("b/file", O_RDONLY);
  auto linked = OpenThroughOwnLinks("rel", O_RDONLY);
  fs::current_path(saved);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(drain(*plain), "in b\n");
  EXPECT_EQ(drain(*linked), "in b\n");
}

TEST_F(OpenFile, RefusesWhatWouldBlockOrIsNoFile) {
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const std::string socketPath = dir + "/sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the path and its terminator.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // bind alone creates the socket file; no listen is needed for opening it to be refused.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  link("fifo", "to-fifo");

  const struct {
    std::string name;
    int flags;
    std::string want;
  } cases[] = {
      // A FIFO without a reader or writer would block any of these opens.
      {"fifo", O_WRONLY, "is a named pipe"}, {"fifo", O_RDONLY, "is a named pipe"},
      {"fifo", O_RDWR, "is a named pipe"},   {"to-fifo", O_WRONLY, "is a named pipe"},
      {"sock", O_WRONLY, "is a socket"},     {"sock", O_RDONLY, "is a socket"},
      {"a", O_RDONLY, "is a directory"},     {"a", O_WRONLY, "is a directory"},
  };
  for (const auto& c : cases) {
    auto fd = OpenThroughOwnLinks(dir + "/" + c.name, c.flags);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().Message(), c.want) << c.name << " " << c.flags;
    // OpenFailed only adds the "open P: " prefix to the same message.
    EXPECT_EQ(OpenFailed("P", fd.error()).Message(), "open P: " + c.want);
  }
  ::close(listener);

  // With directories set, the kind of file refused above is handed back.
  auto dirFd = OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY, 0, true);
  ASSERT_TRUE(dirFd) << dirFd.error().Message();
  ::close(*dirFd);
}

TEST_F(OpenFile, TakesFilesAndCharacterDevicesWithoutNonBlocking) {
  for (const std::string& path :
       {dir + "/file", std::string("/dev/null"), std::string("/dev/full")}) {
    // The caller's O_APPEND must survive while the O_NONBLOCK that OpenAt adds must be gone.
    // /dev/null and /dev/full are character devices and are taken.
    auto fd = OpenThroughOwnLinks(path, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd) << path << ": " << fd.error().Message();
    const int status = ::fcntl(*fd, F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0) << path;
    EXPECT_NE(status & O_APPEND, 0) << path;
    // Close-on-exec is added to every descriptor whatever the flags asked.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    ::close(*fd);
  }
}

TEST_F(OpenFile, NoFollowNamesTheLink) {
  link("file", "ln");
  auto fd = OpenAt(AT_FDCWD, (dir + "/ln").c_str(), O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(fd);
  // The errno stays ELOOP while the message names the kind, found by openFailure's fstatat on the
  // link itself.
  EXPECT_EQ(fd.error().Errno(), ELOOP);
  EXPECT_EQ(fd.error().Message(), "is a symbolic link");
}

TEST_F(OpenFile, RefusesLinksOfOtherUsers) {
  // Giving a link to another owner needs root, so other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  link("b/file", "a/theirs");
  link("b/file", "a/root");
  link("theirs", "a/root-to-theirs");
  // lchown changes the owner of the link, not of b/file behind it.
  ASSERT_EQ(::lchown((dir + "/a/theirs").c_str(), 65534, 65534), 0);
  // Owned by the running user, which here is root, so it is followed.
  EXPECT_EQ(through("a/root"), "in b\n");
  EXPECT_EQ(through("a/theirs"), "error: symbolic link " + dir +
                                     "/a/theirs is owned by uid 65534, neither root nor the "
                                     "running user");
  // Each link on the way counts, and the error names the one refused.
  EXPECT_EQ(through("a/root-to-theirs"),
            "error: symbolic link theirs is owned by uid 65534, neither root nor the running user");
}

// A file refused for what it is and a file that could not be opened are
// told apart by the flag, whichever errno (or none) the refusal carries.
TEST_F(OpenFile, TellsRefusalsOfKindFromOtherFailures) {
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  link("fifo", "to-fifo");
  link("b/", "a/to-dir-slash");
  // FIFOs and directories, reached directly or through a link, are BadInput. A missing file and a
  // path through a plain file are ordinary failures.
  const struct {
    std::string name;
    int flags;
    bool wrongKind;
  } cases[] = {
      {"fifo", O_WRONLY, true},    {"to-fifo", O_RDWR, true},        {"a", O_RDONLY, true},
      {"a", O_WRONLY, true},       {"a/to-dir-slash", O_RDWR, true}, {"missing", O_WRONLY, false},
      {"file/x", O_WRONLY, false},
  };
  for (const auto& c : cases) {
    auto fd = OpenThroughOwnLinks(dir + "/" + c.name, c.flags);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().Is(Error::Kind::BadInput), c.wrongKind) << c.name << " " << c.flags;
  }
  // Only root can give the link another owner, so this part runs only then, without skipping the
  // cases above.
  if (::geteuid() == 0) {
    link("file", "theirs");
    ASSERT_EQ(::lchown((dir + "/theirs").c_str(), 65534, 65534), 0);
    auto fd = OpenThroughOwnLinks(dir + "/theirs", O_WRONLY);
    ASSERT_FALSE(fd);
    // Refused sets the untrusted owner apart from both kinds checked above.
    EXPECT_TRUE(fd.error().Is(Error::Kind::Refused)) << fd.error().Message();
  }
}

}  // namespace
}  // namespace kestrin
