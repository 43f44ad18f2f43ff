// Per-event cost: one process runs per event, so what matters is the wall
// time of a whole run. Runs each variant many times, interleaved so that the
// machine's changing load falls on all of them alike, and prints the mean
// and median time of a run, the median's ratio to the first variant's (the
// cheapest possible process, /bin/true, or zabbix_sender), and the minor page
// faults of a run (the child's own, from wait4), which show how many of the
// program's pages a run touches. (Its peak resident size is not shown: a
// child spawned with vfork's shared memory inherits the bench's own.)
//
//   build/bench/bench/startup [runs] [--baseline KESTRIN]
//       [--zabbix PORT PSK_HOST IDENTITY PSK_FILE PLAIN_HOST]
//       [--cert CERT_HOST CA_FILE CERT_FILE KEY_FILE]
//
// The variants are the program as built (GnuTLS loaded only by a run that
// uses TLS) beside the same program linked other ways: GnuTLS's shared
// library loaded at every start, and libstdc++ linked dynamically.
// --baseline adds another build of kestrin (say, an older one) to the runs
// without TLS. --zabbix also times one-rule monitor runs against a real
// Zabbix server (bench/zabbix.py brings one up): sent in the clear to
// PLAIN_HOST beside zabbix_sender in the clear (and the baseline), and with the pre-shared key to
// PSK_HOST by each variant and by Zabbix's own zabbix_sender, whose time is the ratio's base for
// that part;
// --cert adds the same with certificates to CERT_HOST.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double us;
  long minorFaults;
};

struct Variant {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Sample> samples = {};
};

Sample runOnce(const std::vector<std::string>& args) {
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
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return {std::chrono::duration<double, std::micro>(end - start).count(), usage.ru_minflt};
}

// A directory holding a copy of `binary` with an app.ini, a trap file and a
// log directory of its own; `extra` is appended to the app.ini.
fs::path prepare(const fs::path& root, const std::string& name, const fs::path& binary,
                 const std::string& port = "1", const std::string& extra = "") {
  fs::path dir = root / name;
  fs::create_directories(dir / "log");
  fs::copy_file(binary, dir / "kestrin", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "traps").flush();
  std::ofstream ini(dir / "app.ini");
  ini << "[app]\nTrapFile = " << (dir / "traps").string() << "\nHost = 127.0.0.1\nPort = " << port
      << "\nLogSavePath = " << (dir / "log").string() << "\n"
      << extra;
  return dir / "kestrin";
}

struct Zabbix {
  std::string port, pskHost, identity, pskFile, plainHost;
};

struct Cert {
  std::string host, ca, cert, key;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every variant `runs` times, interleaved, and prints each one's mean
// and median, the median's ratio to the first variant's, and its median
// count of minor faults.
void measure(const char* title, std::vector<Variant> variants, int runs) {
  for (Variant& v : variants) runOnce(v.argv);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    for (Variant& v : variants) v.samples.push_back(runOnce(v.argv));
  }
  struct Row {
    double mean, median, faults;
  };
  std::vector<Row> rows;
  for (const Variant& v : variants) {
    std::vector<double> us, faults;
    double total = 0;
    for (const Sample& sample : v.samples) {
      us.push_back(sample.us);
      faults.push_back(static_cast<double>(sample.minorFaults));
      total += sample.us;
    }
    rows.push_back({total / runs, median(us), median(faults)});
  }
  std::printf("\n%s\n%-46s %10s %10s %8s %7s\n", title, "variant", "mean us", "median us", "ratio",
              "faults");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    std::printf("%-46s %10.1f %10.1f %8.2f %7.0f\n", variants[i].name.c_str(), rows[i].mean,
                rows[i].median, rows[i].median / rows[0].median, rows[i].faults);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string baseline;
  std::optional<Zabbix> zabbix;
  std::optional<Cert> cert;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--zabbix" && i + 5 < argc) {
      zabbix = Zabbix{argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5]};
      i += 5;
    } else if (arg == "--cert" && i + 4 < argc) {
      cert = Cert{argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]};
      i += 4;
    } else {
      runs = static_cast<int>(std::strtol(argv[i], nullptr, 10));
    }
  }
  char templ[] = "/tmp/kestrin-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path root = templ;
  const fs::path bench = fs::canonical("/proc/self/exe").parent_path();
  struct Build {
    std::string name;
    fs::path binary;
  };
  std::vector<Build> builds = {
      {"as built (GnuTLS by dlopen)", bench / "../src/kestrin"},
      {"GnuTLS shared, linked", bench / "kestrin_gnutls_shared"},
      {"libstdc++ dynamic", bench / "kestrin_dynamic"},
  };
  if (!baseline.empty()) builds.push_back({"baseline " + baseline, baseline});

  std::vector<Variant> plain = {{"/bin/true (process floor)", {"/bin/true"}}};
  for (std::size_t b = 0; b < builds.size(); ++b) {
    if (!fs::exists(builds[b].binary)) continue;
    const fs::path exe = prepare(root, "plain" + std::to_string(b), builds[b].binary);
    if (b == 0) plain.push_back({"kestrin -v", {exe, "-v"}});
    plain.push_back({"alarm, " + builds[b].name,
                     {exe, "alarm", "10.0.0.7", "6e6f6465", "4c696e6b", "646f776e"}});
    plain.push_back(
        {"monitor, no rule, " + builds[b].name, {exe, "monitor", "h", "1", "x", "y", "z"}});
    // One rule fires; port 1 refuses it at once, and with no spool nothing is kept.
    plain.push_back({"monitor, one rule, refused, " + builds[b].name,
                     {exe, "monitor", "h", "1", "StoragePool01", "x", "y"}});
    if (b == 0) {
      // What an empty spool adds to a run: one directory read.
      fs::create_directories(root / "spool");
      const fs::path spooled = prepare(root, "spooled", builds[b].binary, "1",
                                       "SpoolPath = " + (root / "spool").string() + "\n");
      plain.push_back({"monitor, no rule, SpoolPath set, spool empty",
                       {spooled, "monitor", "h", "1", "x", "y", "z"}});
    }
  }
  measure("Runs without TLS", plain, runs);

  if (zabbix) {
    const std::string psk = "TLSConnect = psk\nTLSPSKIdentity = " + zabbix->identity +
                            "\nTLSPSKFile = " + zabbix->pskFile + "\n";
    std::vector<Variant> clear = {
        {"zabbix_sender, unencrypted",
         {"/usr/bin/zabbix_sender", "-z", "127.0.0.1", "-p", zabbix->port, "-s", zabbix->plainHost,
          "-k", "fusioncube.StoragePool01", "-o", "1"}},
    };
    const fs::path plainExe = prepare(root, "zabbix-plain", builds[0].binary, zabbix->port);
    clear.push_back({"kestrin, unencrypted, " + builds[0].name,
                     {plainExe, "monitor", zabbix->plainHost, "1", "StoragePool01", "x", "y"}});
    if (!baseline.empty()) {
      const fs::path before =
          prepare(root, "zabbix-plain-baseline", builds.back().binary, zabbix->port);
      clear.push_back({"kestrin, unencrypted, " + builds.back().name,
                       {before, "monitor", zabbix->plainHost, "1", "StoragePool01", "x", "y"}});
    }
    measure("One-rule monitor runs in the clear, ratio to zabbix_sender in the clear", clear, runs);

    std::vector<Variant> tls = {
        {"zabbix_sender, PSK",
         {"/usr/bin/zabbix_sender", "-z", "127.0.0.1", "-p", zabbix->port, "-s", zabbix->pskHost,
          "-k", "fusioncube.StoragePool01", "-o", "1", "--tls-connect", "psk", "--tls-psk-identity",
          zabbix->identity, "--tls-psk-file", zabbix->pskFile}},
    };
    // The linkages that differ in how GnuTLS comes in, and the baseline.
    std::vector<std::size_t> encrypting = {0, 1};
    if (!baseline.empty()) encrypting.push_back(builds.size() - 1);
    for (const std::size_t b : encrypting) {
      if (!fs::exists(builds[b].binary)) continue;
      const fs::path exe =
          prepare(root, "zabbix" + std::to_string(b), builds[b].binary, zabbix->port, psk);
      tls.push_back({"kestrin, PSK, " + builds[b].name,
                     {exe, "monitor", zabbix->pskHost, "1", "StoragePool01", "x", "y"}});
    }
    measure("One-rule monitor runs against a Zabbix server, ratio to zabbix_sender with PSK", tls,
            runs);
    if (cert) {
      const std::string keys = "TLSConnect = cert\nTLSCAFile = " + cert->ca +
                               "\nTLSCertFile = " + cert->cert + "\nTLSKeyFile = " + cert->key +
                               "\n";
      std::vector<Variant> certs = {
          {"zabbix_sender, certificate",
           {"/usr/bin/zabbix_sender", "-z", "127.0.0.1", "-p", zabbix->port, "-s", cert->host, "-k",
            "fusioncube.StoragePool01", "-o", "1", "--tls-connect", "cert", "--tls-ca-file",
            cert->ca, "--tls-cert-file", cert->cert, "--tls-key-file", cert->key}},
      };
      for (const std::size_t b : encrypting) {
        if (!fs::exists(builds[b].binary)) continue;
        const fs::path exe =
            prepare(root, "cert" + std::to_string(b), builds[b].binary, zabbix->port, keys);
        certs.push_back({"kestrin, certificate, " + builds[b].name,
                         {exe, "monitor", cert->host, "1", "StoragePool01", "x", "y"}});
      }
      measure("The same with certificates, ratio to zabbix_sender with the certificate", certs,
              runs);
    }
  }
  fs::remove_all(root);
  return 0;
}
