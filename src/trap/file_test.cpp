// The trap file's rules, in a temporary directory: what an append writes and
// what the probe finds, for the same files.
#include "trap/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kestrin::trap {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory from mkdtemp, removed with everything in it afterwards.
// Files are named relative to it through path.
class TrapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrin-trap-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so templ holds the directory's real name once it
    // returns. A null result stops the test before dir is set.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    // A temporary stream in binary mode writes the text exactly and closes at the end of the
    // statement, before any Append opens the file.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir;
};

TEST_F(TrapFile, AppendsWholeLinesAndNeverGluesOneToATornLine) {
  // Two appends to an existing empty file keep their records in order, and each passing check
  // shows its step did not fail.
  write("traps", "");
  EXPECT_FALSE(Append(path("traps"), "one\n").Open);
  EXPECT_FALSE(Append(path("traps"), "two\n").Write);
  EXPECT_EQ(read("traps"), "one\ntwo\n");

  // The file ends inside a line, so the append puts a line feed first: "cut sho" then "three\n"
  // reads "cut sho\nthree\n".
  write("torn", "cut sho");
  const AppendResult result = Append(path("torn"), "three\n");
  EXPECT_FALSE(result.Open || result.Write || result.Close);
  EXPECT_EQ(read("torn"), "cut sho\nthree\n");
}

TEST_F(TrapFile, NeverCreatesTheFileAndWaitsBrieflyForIt) {
  const auto start = std::chrono::steady_clock::now();
  const AppendResult missing = Append(path("missing"), "x\n");
  // A missing file is retried for about a second, and 950 ms leaves slack for timing. The error is
  // the open's plain ENOENT, not a BadInput refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  ASSERT_TRUE(missing.Open);
  EXPECT_EQ(missing.Open->Message(), "no such file or directory");
  EXPECT_EQ(missing.Open->Errno(), ENOENT);
  EXPECT_FALSE(missing.Open->Is(Error::Kind::BadInput));
  EXPECT_FALSE(fs::exists(path("missing")));

  // Rotation: the file comes back within the wait.
  std::thread rotate([&] {
    // The file appears 100 ms into the wait, while Append is still retrying the open.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write("rotated", "");
  });
  const AppendResult rotated = Append(path("rotated"), "x\n");
  rotate.join();
  EXPECT_FALSE(rotated.Open);
  EXPECT_EQ(read("rotated"), "x\n");
}

TEST_F(TrapFile, AFailedWriteNamesTheFile) {
  // /dev/full opens as a character device but fails every write with ENOSPC, so only Write carries
  // an error, and its message names the path.
  const AppendResult full = Append("/dev/full", "x\n");
  EXPECT_FALSE(full.Open);
  ASSERT_TRUE(full.Write);
  EXPECT_EQ(full.Write->Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(full.Write->Errno(), ENOSPC);
}

// The probe and an append agree on every file: what the one takes the other
// writes to, and what the one refuses the other refuses alike.
TEST_F(TrapFile, TheProbeAgreesWithTheAppend) {
  write("traps", "kept\n");
  fs::create_directories(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink("traps", path("link"));
  // Each path goes to both Probe and Append. A refused path must give the same message from each,
  // with BadInput only for a wrong kind of file. traps/x fails with LocalIo because traps is a
  // file, not a directory.
  const struct {
    std::string path;
    std::optional<Kind> kind;  // nothing when refused
    std::string reason;
    bool wrongKind = false;
  } cases[] = {
      {path("traps"), Kind::Regular, ""},
      {path("link"), Kind::Regular, ""},
      {"/dev/null", Kind::CharacterDevice, ""},
      {path("dir"), std::nullopt, "is a directory", true},
      {path("fifo"), std::nullopt, "is a named pipe", true},
      {path("traps/x"), std::nullopt, "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = Probe(c.path);
    // The record is empty, so accepted paths, including the link to traps, leave traps unchanged
    // for the check after the loop.
    const AppendResult appended = Append(c.path, "");
    if (c.kind) {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(*found, *c.kind);
      EXPECT_FALSE(appended.Open);
      continue;
    }
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), c.reason);
    EXPECT_TRUE(found.error().Is(c.wrongKind ? Error::Kind::BadInput : Error::Kind::LocalIo));

    ASSERT_TRUE(appended.Open);
    EXPECT_EQ(appended.Open->Message(), c.reason);
  }
  EXPECT_EQ(read("traps"), "kept\n");  // the probe writes nothing
}

TEST_F(TrapFile, LinksOfOtherUsersAreRefusedByBoth) {
  // Only root can hand a link to another uid with lchown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  write("traps", "");
  fs::create_symlink("traps", path("theirs"));
  // The link now belongs to a uid that is neither root nor, under root, the running user, so both
  // calls must refuse it.
  ASSERT_EQ(::lchown(path("theirs").c_str(), 65534, 65534), 0);
  const std::string reason = "symbolic link " + path("theirs") +
                             " is owned by uid 65534, neither root nor the running user";
  const auto found = Probe(path("theirs"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), reason);
  EXPECT_FALSE(found.error().Is(Error::Kind::BadInput));
  const AppendResult appended = Append(path("theirs"), "x\n");
  ASSERT_TRUE(appended.Open);
  EXPECT_EQ(appended.Open->Message(), reason);
  // traps stays empty, because the append was refused at the open, before anything was written.
  EXPECT_EQ(read("traps"), "");
}

}  // namespace
}  // namespace kestrin::trap
