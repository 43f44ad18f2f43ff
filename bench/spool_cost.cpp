// The cost of keeping a request as the spool grows, in instructions counted
// by valgrind's callgrind (the machine's performance counters are not
// needed), side by side in one bench run:
//
//   build/bench/bench/spool_cost [keeps] [--baseline KESTRIN]
//
// - spool::Keep and the trim that follows it, as a run that did not reach
//   the server calls them, measured inside this process over `keeps` keeps
//   (100 by default) into spools already holding 0, 5,000 and 50,000
//   requests of one value, below the bound, and into one of 50,000 held at
//   the bound, where every keep drops the oldest request; and the one keep
//   that lists the spool, when its counts are lost or due to be taken again;
// - a whole kept run: `kestrin monitor` with one rule whose server is down
//   (port 1), with the same spools, by the program as built and by
//   --baseline (say, an older build). A monitor run lists the spool to
//   re-send it first, so this part shows that listing too;
// - a whole `kestrin flush` of 2,000 kept one-value requests against a
//   stand-in trapper on 127.0.0.1 that takes every request, by both builds,
//   less a flush of an empty spool: what re-sending costs per kept request.
//   Each of these values has its own time, so that every one is sent.
//
// The spools are filled by writing their files directly, then counted by
// one trim, so that filling 50,000 takes a second, not the fsyncs of
// 50,000 keeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sender/frame.h"
#include "spool/record.h"
#include "spool/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrin::sender::ItemValue;

// The request a one-rule monitor run keeps; `ns` tells runs of one second
// apart.
std::vector<ItemValue> oneValue(std::size_t i, std::int64_t ns = 7) {
  return {{"node-a", "fusioncube.StoragePool01", std::to_string(i), 1700000000 + 1, ns}};
}

// `count` requests in `dir`, oldest first, counted by one trim. `distinct`
// gives each value its own time, as the events of an outage have: values
// of one item, clock and ns are one value to a flush, which sends it once.
void fill(const fs::path& dir, std::size_t count, bool distinct = false) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%020zu-1-%zu.req", 1000000000000000000 + i, i);
    std::ofstream(dir / name) << kestrin::spool::Encode(
        oneValue(i, distinct ? static_cast<std::int64_t>(i) : 7));
  }
  if (!kestrin::spool::Trim(dir.string(), UINT64_MAX)) std::exit(1);
}

std::uint64_t bytesOf(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".req")) total += entry.file_size();
  }
  return total;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The instructions callgrind counted for `args`, from the totals line of its
// output.
std::uint64_t instructions(const fs::path& out, std::vector<std::string> args, bool fromStart) {
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=" + out.string()};
  if (!fromStart) argv.emplace_back("--collect-atstart=no");
  argv.insert(argv.end(), args.begin(), args.end());
  run(argv);
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("totals: ") || line.starts_with("summary: ")) {
      return std::strtoull(line.c_str() + line.find(' ') + 1, nullptr, 10);
    }
  }
  std::fprintf(stderr, "no totals in %s\n", out.c_str());
  std::exit(1);
}

// Inside callgrind: `keeps` keeps, each followed by its trim, counted alone.
int keepMany(const std::string& dir, int keeps, std::uint64_t limit) {
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < keeps; ++i) {
    const auto items = oneValue(static_cast<std::size_t>(i));
    if (!kestrin::spool::Keep(dir, items)) return 1;
    if (!kestrin::spool::Trim(dir, limit)) return 1;
  }
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}

// A stand-in for the server's trapper port: takes every request whole and
// answers that its values were processed, on a thread of its own for as
// long as the bench runs.
std::uint16_t startTrapper() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("trapper");
    std::exit(1);
  }
  std::thread([listener] {
    const std::string reply = kestrin::sender::FrameBody(
        R"({"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000042"})");
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The header, then as many bytes as it says.
      std::string got;
      char buffer[65536];
      while (kestrin::sender::Unframe(got).MoreCouldMend) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (::write(fd, reply.data(), reply.size()) < 0) std::perror("trapper");
      ::close(fd);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

fs::path prepareRun(const fs::path& root, const std::string& name, const fs::path& binary,
                    const fs::path& spool, std::uint16_t port = 1) {
  const fs::path dir = root / name;
  fs::create_directories(dir / "log");
  fs::copy_file(binary, dir / "kestrin", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "traps").flush();
  std::ofstream(dir / "app.ini") << "[app]\nTrapFile = " << (dir / "traps").string()
                                 << "\nHost = 127.0.0.1\nPort = " << port
                                 << "\nLogSavePath = " << (dir / "log").string()
                                 << "\nSpoolPath = " << spool.string() << "\n";
  return dir / "kestrin";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--keep") {
    return keepMany(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 10)),
                    std::strtoull(argv[4], nullptr, 10));
  }
  int keeps = 100;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      keeps = static_cast<int>(std::strtol(argv[i], nullptr, 10));
    }
  }
  char templ[] = "/tmp/kestrin-spool-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path root = templ;
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::uint64_t bound = 16777216;  // SpoolMaxBytes' default
  const std::size_t sizes[] = {0, 5000, 50000};

  std::printf("Keep and its trim, instructions per keep (%d keeps each)\n", keeps);
  std::printf("%-44s %14s %8s\n", "spool", "instructions", "ratio");
  double base = 0;
  const auto row = [&](const std::string& name, const fs::path& dir, std::uint64_t limit,
                       int count) {
    const double per =
        static_cast<double>(instructions(
            root / "keep.out",
            {self.string(), "--keep", dir.string(), std::to_string(count), std::to_string(limit)},
            false)) /
        count;
    if (base == 0) base = per;
    std::printf("%-44s %14.0f %8.2f\n", name.c_str(), per, per / base);
  };
  for (const std::size_t n : sizes) {
    const fs::path dir = root / ("keep" + std::to_string(n));
    fill(dir, n);
    row(std::to_string(n) + " kept, below the bound", dir, bound, keeps);
  }
  {
    // Held at its bound: one trim past it lists the spool once, as a run
    // that first finds it there does, and then every keep drops one.
    const fs::path dir = root / "full";
    fill(dir, 50000);
    const std::uint64_t limit = bytesOf(dir) - 1;
    if (!kestrin::spool::Trim(dir.string(), limit)) return 1;
    row("50000 kept, at the bound (each keep drops one)", dir, limit, keeps);
    // What a listing costs: counts lost, or due to be taken again (after as
    // many changes as the spool holds files).
    fs::remove(dir / ".count");
    row("50000 kept, counts lost: one keep that lists", dir, limit, 1);
  }

  struct Build {
    std::string name;
    fs::path binary;
  };
  std::vector<Build> builds = {{"as built", self.parent_path() / "../src/kestrin"}};
  if (!baseline.empty()) builds.push_back({"baseline", baseline});
  std::printf("\nA kept monitor run (one rule, server down), instructions of the run\n");
  std::printf("%-44s", "spool");
  for (const Build& b : builds) std::printf(" %14s %8s", b.name.c_str(), "ratio");
  std::printf("\n");
  std::vector<double> bases(builds.size(), 0);
  for (const std::size_t n : sizes) {
    std::printf("%-44s", (std::to_string(n) + " kept").c_str());
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const fs::path spool = root / ("run" + std::to_string(b) + "-" + std::to_string(n));
      fill(spool, n);
      const fs::path exe = prepareRun(root, "app" + std::to_string(b), builds[b].binary, spool);
      // The first run after the fill is measured: it is the one a run in
      // an outage is like, the spool counted and below the bound.
      const auto count = static_cast<double>(
          instructions(root / "run.out",
                       {exe.string(), "monitor", "node-a", "1", "StoragePool01", "x", "y"}, true));
      if (bases[b] == 0) bases[b] = count;
      std::printf(" %14.0f %8.2f", count, count / bases[b]);
      fs::remove_all(spool);
    }
    std::printf("\n");
  }

  // What a flush costs per kept request: 2,000 re-sent, less an empty flush.
  constexpr std::size_t kFlushed = 2000;
  const std::uint16_t trapper = startTrapper();
  std::printf("\nkestrin flush of %zu kept one-value requests, instructions of the run\n",
              kFlushed);
  std::printf("%-44s", "spool");
  for (const Build& b : builds) std::printf(" %14s %8s", b.name.c_str(), "");
  std::printf("\n");
  std::vector<std::array<double, 2>> flushed(builds.size());
  for (std::size_t b = 0; b < builds.size(); ++b) {
    for (const std::size_t n : {std::size_t{0}, kFlushed}) {
      const fs::path spool = root / ("flush" + std::to_string(b) + "-" + std::to_string(n));
      fill(spool, n, true);
      const fs::path exe =
          prepareRun(root, "flush" + std::to_string(b), builds[b].binary, spool, trapper);
      flushed[b][n == 0 ? 0 : 1] =
          static_cast<double>(instructions(root / "flush.out", {exe.string(), "flush"}, true));
      if (!fs::is_empty(spool)) {
        for (const auto& entry : fs::directory_iterator(spool)) {
          if (entry.path().filename().string().ends_with(".req")) {
            std::fprintf(stderr, "%s: the flush left kept requests\n", builds[b].name.c_str());
            return 1;
          }
        }
      }
      fs::remove_all(spool);
    }
  }
  const auto flushRow = [&](const char* name, const auto& value) {
    std::printf("%-44s", name);
    for (std::size_t b = 0; b < builds.size(); ++b) std::printf(" %14.0f %8s", value(b), "");
    std::printf("\n");
  };
  flushRow("empty", [&](std::size_t b) { return flushed[b][0]; });
  flushRow("2000 kept", [&](std::size_t b) { return flushed[b][1]; });
  flushRow("per kept request", [&](std::size_t b) {
    return (flushed[b][1] - flushed[b][0]) / static_cast<double>(kFlushed);
  });
  fs::remove_all(root);
  return 0;
}
