// Per-event cost: one process runs per event, so what matters is the wall
// time of a whole run. Runs each variant many times, interleaved so that the
// machine's changing load falls on all of them alike, and prints the mean
// time of a run and its ratio to the cheapest possible process (/bin/true).
//
//   build/release/bench/startup [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Variant {
  std::string name;
  std::vector<std::string> argv;
  double total_us = 0;
};

double runOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// A directory holding a copy of `binary` with an app.ini, a trap file and a
// log directory of its own.
fs::path prepare(const fs::path& root, const std::string& name, const fs::path& binary) {
  fs::path dir = root / name;
  fs::create_directories(dir / "log");
  fs::copy_file(binary, dir / "kestrin", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "traps").flush();
  std::ofstream ini(dir / "app.ini");
  ini << "[app]\nTrapFile = " << (dir / "traps").string() << "\nHost = 127.0.0.1\nPort = 1\n"
      << "LogSavePath = " << (dir / "log").string() << "\n";
  return dir / "kestrin";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  char templ[] = "/tmp/kestrin-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path root = templ;
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path statically = prepare(root, "static", exe_dir / "../src/kestrin");
  const fs::path dynamically = prepare(root, "dynamic", exe_dir / "kestrin_dynamic");

  std::vector<Variant> variants = {
      {"/bin/true (process floor)", {"/bin/true"}},
      {"kestrin -v", {statically, "-v"}},
      {"kestrin alarm", {statically, "alarm", "10.0.0.7", "6e6f6465", "4c696e6b", "646f776e"}},
      {"kestrin monitor, no rule fires", {statically, "monitor", "h", "1", "x", "y", "z"}},
      {"alarm, libstdc++ linked dynamically",
       {dynamically, "alarm", "10.0.0.7", "6e6f6465", "4c696e6b", "646f776e"}},
  };
  for (Variant& v : variants) runOnce(v.argv);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    for (Variant& v : variants) v.total_us += runOnce(v.argv);
  }
  const double floor = variants[0].total_us / runs;
  std::printf("%-38s %10s %8s\n", "variant", "mean us", "ratio");
  for (const Variant& v : variants) {
    std::printf("%-38s %10.1f %8.2f\n", v.name.c_str(), v.total_us / runs,
                v.total_us / runs / floor);
  }
  fs::remove_all(root);
  return 0;
}
