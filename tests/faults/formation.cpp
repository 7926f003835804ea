/*
 * Runs the formation script through the shell and searches /proc for processes of its users. Each
 * command gets the Formation's directory, where the script's errors pile up for Logs to read back
 * along with the parts' logs. The process search takes nothing from a Formation object, so it also
 * works after the script has stopped everything.
 */
#include "tests/faults/formation.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace faults {
namespace {

// A file that cannot be opened reads as "", so a log not yet written or a process just gone is no
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Party NodeParty(const std::string& node) {
  return node == "node1" ? Party{"usersf-n1", 6001} : Party{"usersf-n2", 6002};
}

const std::vector<std::string>& FormationUsers() {
  static const std::vector<std::string> users = {"usersf-mon", "usersf-n1", "usersf-n2",
                                                 "usersf-c1", "usersf-c2"};
  return users;
}

std::vector<std::string> FormationProcessesHere() {
  std::vector<uid_t> uids;
  for (const auto& u : FormationUsers()) {
    // The uid is copied at once, since the next getpwnam may overwrite the entry.
    if (const passwd* pw = ::getpwnam(u.c_str())) uids.push_back(pw->pw_uid);
  }
  std::error_code ec;
  const auto here = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    // A process may exit between the listing and this call.
    if (::stat(e.path().c_str(), &st) != 0) continue;
    if (std::find(uids.begin(), uids.end(), st.st_uid) == uids.end()) continue;
    std::error_code nsError;
    // The link's text identifies the namespace, so equal texts mean the same one.
    if (std::filesystem::read_symlink(e.path() / "ns/net", nsError) != here) continue;
    std::string comm = ReadFile(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.push_back(pid + " " + comm);
  }
  return found;
}

std::string Formation::Run(const std::string& command, const std::string& node) {
  const std::string line = std::string(USERS_SOURCE_DIR) + "/tests/faults/formation " + command +
                           " " + dir_ + (node.empty() ? "" : " " + node) + " 2>>" + dir_ +
                           "/formation.err";
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) {
    status_ = -1;
    return "";
  }
  // Reads to the end though one line is returned, so the script never writes to a closed pipe.
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // "node1\n" gives "node1"; without a newline find returns npos and substr keeps everything.
  return out.substr(0, out.find('\n'));
}

std::string Formation::Logs() const {
  std::string all;
  for (const char* name : {"formation.err", "monitor.log", "node1.log", "node2.log"}) {
    const std::string text = ReadFile(dir_ + "/" + name);
    // The end of each says most.
    all += std::string("\n== ") + name + "\n" +
           (text.size() > 4000 ? text.substr(text.size() - 4000) : text);
  }
  return all;
}

}  // namespace faults
