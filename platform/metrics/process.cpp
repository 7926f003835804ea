/*
 * Gathers figures about the running process from /proc and system calls and returns them as metric
 * families. Each source is read afresh on every call, and the helpers signal an unreadable source
 * by an empty list or -1, which ProcessFamilies checks before adding the families that depend on
 * it.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/exposition.h"

namespace platform::metrics {
namespace {

using prometheus::MetricType;

// The fields of /proc/self/stat after the command name, from field 3 (state) on.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; it ends at the last ')'.
  const std::size_t close = all.rfind(')');
  // Splitting starts after the command name, so index i holds field i + 3: utime, field 14, is at
  // index 11.
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Seconds since the epoch at boot, or -1.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // The six characters skipped are "btime " with its blank.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out the entries "." and ".."; descriptor entries are named by number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // not the one reading the folder
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  std::vector<prometheus::MetricFamily> out;
  const auto add = [&](const char* name, const char* help, MetricType type, double value) {
    // The family is moved into the list first, and the sample is then added to it in place.
    out.push_back(Family(name, help, type));
    AddSample(out.back(), value);
  };
  const std::vector<std::string> stat = StatFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14 (utime), 15 (stime), 22 (starttime), 23 (vsize), 24 (rss), counted from 1.
  if (stat.size() > 21 && ticks > 0) {
    // CPU times are in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3 seconds.
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, (std::stod(stat[11]) + std::stod(stat[12])) / ticks);
    const double boot = BootTime();
    if (boot >= 0) {
      // The start time is counted in ticks since boot, so it needs the boot time to become an
      // epoch time; without one only this family is dropped.
      add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge, boot + std::stod(stat[19]) / ticks);
    }
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        std::stod(stat[20]));
    // The kernel gives resident memory in pages but virtual memory in bytes, so only this one is
    // multiplied by the page size.
    add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        std::stod(stat[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  }
  if (const int fds = OpenDescriptors(); fds >= 0) {
    add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
  }
  rlimit lim{};
  // An unlimited setting has no number to report, so the family is omitted.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(lim.rlim_cur));
  }
  return out;
}

}  // namespace platform::metrics
