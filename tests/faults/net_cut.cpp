#include "tests/faults/net_cut.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace faults {
namespace {

// Output and exit status of a shell command line.
std::pair<std::string, int> Run(const std::string& line) {
  std::string out;
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"cannot run " + line, -1};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string Chain(int id) { return "cut_" + std::to_string(id); }

}  // namespace

NetCuts::NetCuts(const std::vector<std::string>& users) {
  std::string elements;
  for (const auto& user : users) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_uid == 0) {
      // Mark 0 is "not marked": root's connections cannot be told apart.
      error_ = "no user " + user + " to mark connections for (root cannot be)";
      return;
    }
    uids_[user] = pw->pw_uid;
    const std::string uid = std::to_string(pw->pw_uid);
    elements += (elements.empty() ? "" : ", ") + uid + " : " + uid;
  }
  // A table left over from an earlier run goes first (declared, so that deleting never fails).
  // The mark is set on a connection's first packet, which the opener's socket sends; later
  // packets either way, answers included, may have no owner to match. Conntrack runs at
  // priority -200, this chain after it, the cuts after this chain. nft sets no mark from a uid
  // (their types differ): the map gives each user's uid back as a mark.
  std::string script = std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable +
                       "\ntable inet " + kTable +
                       " {\n"
                       "  map owner {\n"
                       "    type uid : mark\n";
  if (!elements.empty()) script += "    elements = { " + elements + " }\n";
  script +=
      "  }\n"
      "  chain owners {\n"
      "    type filter hook output priority -150; policy accept;\n"
      "    ct state new ct mark set meta skuid map @owner\n"
      "  }\n"
      "}\n";
  Nft(script);
}

NetCuts::~NetCuts() { Nft(std::string("delete table inet ") + kTable + "\n"); }

int NetCuts::Cut(const Party& from, const Party& to, CutKind kind) {
  const auto a = uids_.find(from.user);
  const auto b = uids_.find(to.user);
  if (a == uids_.end() || b == uids_.end()) {
    error_ = "cut between " + from.user + " and " + to.user + ": not a marked user";
    return -1;
  }
  // One rule per kind of connection: who opened it (its mark), to which port, and which way its
  // packets go (all of them when `way` is empty).
  std::vector<std::string> rules;
  const auto drop = [&](unsigned opener, int port, const std::string& way) {
    if (port == 0) return;
    rules.push_back("ct mark " + std::to_string(opener) +
                    " meta l4proto tcp ct original proto-dst " + std::to_string(port) +
                    (way.empty() ? "" : " ct direction " + way) + " counter drop");
  };
  switch (kind) {
    case CutKind::kConnections:
      drop(a->second, to.port, "");
      break;
    case CutKind::kPartition:
      drop(a->second, to.port, "");
      drop(b->second, from.port, "");
      break;
    case CutKind::kOneWay:
      drop(a->second, to.port, "original");
      drop(b->second, from.port, "reply");
      break;
  }
  if (rules.empty()) {
    error_ = "cut between " + from.user + " and " + to.user + ": no port to cut";
    return -1;
  }
  // Each cut is a base chain of its own, so that healing removes its rules and nothing else.
  const int id = next_++;
  const std::string chain = std::string("inet ") + kTable + " " + Chain(id);
  std::string script =
      "add chain " + chain + " { type filter hook output priority 0; policy accept; }\n";
  for (const auto& rule : rules) script += "add rule " + chain + " " + rule + "\n";
  if (!Nft(script)) return -1;
  cuts_.push_back(id);
  return id;
}

bool NetCuts::Heal(int id) {
  const auto it = std::find(cuts_.begin(), cuts_.end(), id);
  if (it == cuts_.end()) {
    error_ = "no cut " + std::to_string(id);
    return false;
  }
  // Flushed first: older kernels refuse to delete a chain that still has rules.
  const std::string chain = std::string("inet ") + kTable + " " + Chain(id);
  if (!Nft("flush chain " + chain + "\ndelete chain " + chain + "\n")) return false;
  cuts_.erase(it);
  return true;
}

bool NetCuts::HealAll() {
  bool ok = true;
  for (const int id : std::vector<int>(cuts_)) ok = Heal(id) && ok;
  return ok;
}

std::string NetCuts::Ruleset() const {
  return Run(std::string("nft list table inet ") + kTable).first;
}

bool NetCuts::Nft(const std::string& script) {
  char path[] = "/tmp/usersf-nft-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    error_ = "cannot write the nft script";
    return false;
  }
  const bool written =
      ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  auto [out, status] = written ? Run(std::string("nft -f ") + path)
                               : std::pair<std::string, int>{"cannot write the nft script", -1};
  ::unlink(path);
  if (status != 0) {
    error_ = "nft failed (" + std::to_string(status) + "): " + out + "script:\n" + script;
    return false;
  }
  error_.clear();
  return true;
}

}  // namespace faults
