// The CPUs this process may use: affinity mask and cgroup v2 quota.
#include "rt/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace rt {
namespace detail {
namespace {

int affinity_cpus() {
  // The mask may name more CPUs than a cpu_set_t holds on large machines:
  // grow the set until the call accepts it.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (errno != EINVAL) break;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  if (f) ss << f.rdbuf();
  return ss.str();
}

// The cgroup v2 mount point and the root of the hierarchy it shows (a
// mount inside a cgroup namespace or a bind mount shows a subtree).
bool cgroup2_mount(std::string& mount, std::string& root) {
  std::istringstream in(read_text("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev;
    head >> id >> parent >> dev >> root >> mount;
    return !mount.empty();
  }
  return false;
}

// The quota of the cgroup this process is in, or of the tightest cgroup
// above it: a parent's limit binds its children too.
std::optional<int> cgroup_cpus() {
  std::string mount, root;
  if (!cgroup2_mount(mount, root)) return std::nullopt;
  std::istringstream in(read_text("/proc/self/cgroup"));
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
  std::optional<int> best;
  for (;;) {
    const std::string dir = mount + (path == "/" ? "" : path);
    if (std::optional<int> c = cpus_of_cpu_max(read_text(dir + "/cpu.max")))
      best = best ? std::min(*best, *c) : *c;
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::optional<int> cpus_of_cpu_max(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0' || q <= 0) return std::nullopt;
  const long long cpus = (q + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

std::optional<int> parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return static_cast<int>(v);
}

int usable_cpus() {
  int cpus = std::max(1, affinity_cpus());
  if (std::optional<int> quota = cgroup_cpus()) cpus = std::min(cpus, std::max(1, *quota));
  return cpus;
}

}  // namespace detail

namespace {
// A guard against a typo starting thousands of threads, far above any
// machine's useful count.
constexpr int kMaxThreads = 1024;
}  // namespace

namespace detail {

int threads_for(const char* env) {
  if (env != nullptr) {
    if (std::optional<int> v = parse_thread_count(env)) return std::min(*v, kMaxThreads);
    const int cpus = usable_cpus();
    std::fprintf(stderr,
                 "vaduz: ignoring VADUZ_NUM_THREADS=\"%s\" (not a positive integer); using %d "
                 "threads\n",
                 env, cpus);
    return cpus;
  }
  return usable_cpus();
}

}  // namespace detail

int default_threads() {
  // Once per process, so a bad value is noted once.
  static const int n = detail::threads_for(std::getenv("VADUZ_NUM_THREADS"));
  return n;
}

}  // namespace rt
