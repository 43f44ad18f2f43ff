// A small mutation driver for the fuzz targets, in place of libFuzzer (which
// the compilers at hand cannot pair with our C++23). It runs the inputs it is
// given, then mutated copies of them, and stops at the first crash, sanitizer
// report, failed property or hang, saving the input that caused it. When the
// code under test is built with -fsanitize-coverage=trace-pc, inputs that
// reach new code join the pool to be mutated further.
//
//   fuzz_<target> [-runs=N] [-max_time=S] [-seed=N] [-timeout=S] [-max_len=N]
//                 [-artifact_prefix=P] [-minimize] [FILE or DIR...]
//
// With -minimize, the one FILE given must fail; the driver shrinks it while it
// keeps failing and writes the result to P + "minimized".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input being run, kept where the failure handlers can reach it.
std::vector<std::uint8_t> current;
std::string artifactPrefix = "./";

// Coverage: one counter per hashed edge site.
constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t counters[kMapSize];
std::uint8_t seen[kMapSize];  // bit per hit-count class already met

void saveCurrent(const char* kind) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const std::uint8_t b : current) hash = (hash ^ b) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "%s-%016llx", kind, static_cast<unsigned long long>(hash));
  const std::string path = artifactPrefix + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: %s, input (%zu bytes) saved as %s\n", kind, current.size(),
                 path.c_str());
  }
}

extern "C" void onDeath() { saveCurrent("crash"); }

void onSignal(int sig) {
  saveCurrent(sig == SIGALRM ? "timeout" : "crash");
  signal(sig, SIG_DFL);
  if (sig == SIGALRM) _exit(70);
  raise(sig);
}

unsigned timeoutSeconds = 2;

// Runs one input; true when it reached code no earlier input did.
bool runOne(const std::vector<std::uint8_t>& input) {
  current = input;
  std::memset(counters, 0, sizeof counters);
  alarm(timeoutSeconds);
  // A copy of exactly the input's size, so that reading past it is caught.
  std::uint8_t* copy = new std::uint8_t[input.size()];
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  delete[] copy;
  alarm(0);
  bool fresh = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (counters[i] == 0) continue;
    const std::uint8_t c = counters[i];
    const std::uint8_t cls = c == 1     ? 1
                             : c == 2   ? 2
                             : c <= 3   ? 4
                             : c <= 7   ? 8
                             : c <= 15  ? 16
                             : c <= 31  ? 32
                             : c <= 127 ? 64
                                        : 128;
    if ((seen[i] & cls) == 0) {
      seen[i] |= cls;
      fresh = true;
    }
  }
  return fresh;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

void collect(const std::string& path, std::vector<std::vector<std::uint8_t>>& pool) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    pool.push_back(readFile(path));
    return;
  }
  DIR* dir = opendir(path.c_str());
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());  // the same order on every machine
  for (const std::string& name : names) collect(path + "/" + name, pool);
}

// Bytes that mean something to one parser or another.
const std::string_view kTokens[] = {
    "\"",
    "\\",
    "\"\"\"",
    "`",
    "=",
    ":",
    "[",
    "]",
    "#",
    ";",
    "\n",
    "\r\n",
    "%(",
    ")s",
    "\\u",
    "\\ud800",
    "\\udc00",
    "{",
    "}",
    ",",
    "ZBXD\x01",
    "response",
    "success",
    "info",
    "failed: ",
    "0x",
    "0o",
    "0b",
    "_",
    "-",
    "+",
    "\xef\xbb\xbf",
    "\xe2\x80\xa8",
    "\xc0\x80",
    "\xed\xa0\x80",
    "\xf4\x90\x80\x80",
    "\xf0\x9f\x98\x80",
    "\x7f",
    "\x00",
    "\xff",
    "9223372036854775807",
    "9223372036854775808",
    "DEFAULT",
    "app",
    "Port",
    "Host",
};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in,
                                 const std::vector<std::vector<std::uint8_t>>& pool,
                                 std::mt19937_64& rng, std::size_t maxLen) {
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(pick(8));
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = pick(in.size() + 1);
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:  // insert random bytes
        for (std::size_t n = 1 + pick(4); n > 0; --n)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 3: {  // erase a range
        const std::size_t n =
            pick(std::min<std::size_t>(in.size() - std::min(at, in.size()), 16) + 1);
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // insert a token
        const std::string_view t = kTokens[pick(std::size(kTokens))];
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
        break;
      }
      case 5: {  // duplicate a range, several times over
        if (in.empty()) break;
        const std::size_t from = pick(in.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(in.size() - from, 64));
        const std::vector<std::uint8_t> piece(in.begin() + static_cast<std::ptrdiff_t>(from),
                                              in.begin() + static_cast<std::ptrdiff_t>(from + n));
        for (std::size_t k = 1 + (pick(4) == 0 ? pick(64) : 0); k > 0; --k)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 6: {  // splice in part of another input
        const auto& other = pool[pick(pool.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        const std::size_t n = 1 + pick(other.size() - from);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at),
                  other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 7:  // an interesting byte value
        if (!in.empty()) {
          static const std::uint8_t kBytes[] = {0,    1,    0x7f, 0x80, 0xbf, 0xc0,
                                                0xe2, 0xed, 0xf4, 0xff, '0',  '9'};
          in[pick(in.size())] = kBytes[pick(std::size(kBytes))];
        }
        break;
      default:  // truncate
        in.resize(at);
        break;
    }
  }
  if (in.size() > maxLen) in.resize(maxLen);
  return in;
}

// Runs the target on `input` in a child process; true when it fails.
bool failsInChild(const std::vector<std::uint8_t>& input) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    artifactPrefix = "/dev/null/";  // nothing saved from the child
    runOne(input);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int minimize(std::vector<std::uint8_t> input) {
  if (!failsInChild(input)) {
    std::fprintf(stderr, "fuzz: the input does not fail\n");
    return 2;
  }
  for (std::size_t chunk = input.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= input.size();) {
      std::vector<std::uint8_t> shorter = input;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(at),
                    shorter.begin() + static_cast<std::ptrdiff_t>(at + chunk));
      if (failsInChild(shorter)) {
        input = std::move(shorter);
      } else {
        at += chunk;
      }
    }
  }
  const std::string path = artifactPrefix + "minimized";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "fuzz: minimized to %zu bytes in %s\n", input.size(), path.c_str());
  return 0;
}

}  // namespace

// Called at every edge of the code built with -fsanitize-coverage=trace-pc.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = counters[(pc ^ (pc >> 16)) & (kMapSize - 1)];
  if (c != 255) ++c;
}

extern "C" void __sanitizer_set_death_callback(void (*)()) __attribute__((weak));

int main(int argc, char** argv) {
  std::uint64_t runs = 0;
  double maxTime = 0;
  std::uint64_t seed = 1;
  std::size_t maxLen = 4096;
  bool minimizeMode = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) { return std::string(arg.substr(name.size())); };
    if (arg.starts_with("-runs="))
      runs = std::strtoull(value("-runs=").c_str(), nullptr, 10);
    else if (arg.starts_with("-max_time="))
      maxTime = std::strtod(value("-max_time=").c_str(), nullptr);
    else if (arg.starts_with("-seed="))
      seed = std::strtoull(value("-seed=").c_str(), nullptr, 10);
    else if (arg.starts_with("-timeout="))
      timeoutSeconds = static_cast<unsigned>(std::strtoul(value("-timeout=").c_str(), nullptr, 10));
    else if (arg.starts_with("-max_len="))
      maxLen = std::strtoull(value("-max_len=").c_str(), nullptr, 10);
    else if (arg.starts_with("-artifact_prefix="))
      artifactPrefix = value("-artifact_prefix=");
    else if (arg == "-minimize")
      minimizeMode = true;
    else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return 2;
    } else
      paths.emplace_back(arg);
  }
  if (runs == 0 && maxTime == 0) runs = 10000;

  std::vector<std::vector<std::uint8_t>> pool;
  for (const std::string& path : paths) collect(path, pool);
  if (minimizeMode) {
    if (pool.size() != 1) {
      std::fprintf(stderr, "fuzz: -minimize takes one file\n");
      return 2;
    }
    return minimize(pool[0]);
  }

  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onDeath);
  signal(SIGABRT, onSignal);
  signal(SIGSEGV, onSignal);
  signal(SIGFPE, onSignal);
  signal(SIGALRM, onSignal);

  if (pool.empty()) pool.emplace_back();
  for (const auto& input : pool) runOne(input);

  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  auto lastReport = start;
  for (; runs == 0 || done < runs; ++done) {
    const auto now = std::chrono::steady_clock::now();
    if (maxTime > 0 && std::chrono::duration<double>(now - start).count() >= maxTime) break;
    if (now - lastReport > std::chrono::seconds(10)) {
      std::fprintf(stderr, "fuzz: %llu runs, pool %zu\n", static_cast<unsigned long long>(done),
                   pool.size());
      lastReport = now;
    }
    std::vector<std::uint8_t> input = mutate(pool[rng() % pool.size()], pool, rng, maxLen);
    if (runOne(input)) pool.push_back(std::move(input));
  }
  std::fprintf(stderr, "fuzz: %llu runs done, pool %zu, no failure\n",
               static_cast<unsigned long long>(done), pool.size());
  return 0;
}
