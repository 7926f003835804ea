#include "tests/faults/checker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace faults {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Past this many, violations are only counted: one fault tends to show up many times.
constexpr std::size_t kMaxViolations = 30;

struct ValueHash {
  std::size_t operator()(const Value& v) const {
    const std::size_t a = std::hash<std::string>{}(v.name);
    return a ^ (std::hash<std::string>{}(v.email) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCreate: return "create";
    case Kind::kUpdate: return "update";
    case Kind::kDelete: return "delete";
    case Kind::kFetch: return "fetch";
    case Kind::kList: return "list";
  }
  return "?";
}

bool IsWrite(Kind kind) {
  return kind == Kind::kCreate || kind == Kind::kUpdate || kind == Kind::kDelete;
}

std::string Quoted(const std::string& s) {
  constexpr std::size_t kCut = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kCut; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > kCut) out += "...";
  return out + "\"";
}

std::string Show(const Value& v) { return "{" + Quoted(v.name) + ", " + Quoted(v.email) + "}"; }

std::string Seconds(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", t);
  return buf;
}

// One operation's effect on one user, placed in time: a write, a read of a value, or a read that
// found no user. `op` is kFinal for the final table, kUnseen for a create nobody saw.
constexpr int kFinal = -1, kUnseen = -2;
struct Event {
  int op = kFinal;
  std::int64_t id = 0;
  const Value* read = nullptr;  // what a read found; nullptr for a write or "absent"
  bool absent = false;
  double inv = 0, comp = 0;
};

// A write and the reads of its value. s: latest sending, f: earliest answer among them.
struct Cluster {
  int write = -1;  // -1: a create of unknown outcome nobody saw (see Reg)
  double wInv = 0, wComp = 0;
  double f = kInf, s = -kInf;
  Event fw, sw;                 // the operations that set f and s
  double readF = kInf;          // earliest answer among the reads alone
  Event readFw;

  void Add(const Event& e, bool isRead) {
    if (e.comp < f) f = e.comp, fw = e;
    if (e.inv > s) s = e.inv, sw = e;
    if (isRead && e.comp < readF) readF = e.comp, readFw = e;
  }
};

// All that happened to one user.
struct Reg {
  std::int64_t id = 0;
  bool hasCreate = false;
  Cluster create;
  std::vector<Cluster> updates;   // the updates whose value was seen
  std::vector<int> okUpdates;     // every update answered 200, seen or not
  std::vector<int> okDeletes;
  int unknownDelete = -1;  // the earliest sent
  std::vector<Event> absent;       // 404s of fetches, updates and deletes
  std::vector<int> listsWith;      // positions in Checker::okLists_ of the lists showing it
  const Value* finalValue = nullptr;
  bool reported = false;   // one violation per user is enough to read
};

class Checker {
 public:
  explicit Checker(const History& h) : h_(h), clusterOf_(h.ops.size(), -1),
                                       attributed_(h.ops.size()) {}

  CheckResult Run() {
    Tally();
    if (!Validate()) return Finish();
    Writes();
    Reads();
    Registers();
    return Finish();
  }

 private:
  const History& h_;
  CheckResult result_;
  std::size_t suppressed_ = 0;
  double horizon_ = 0;  // after every operation; the final table is read just after it
  std::unordered_map<Value, int, ValueHash> writerOf_;
  std::unordered_map<std::int64_t, Reg> regs_;
  std::vector<int> okLists_;
  std::vector<int> clusterOf_;  // update op -> its cluster in its user's Reg::updates
  // A create of unknown outcome -> the first read that showed its value, which names its id.
  std::vector<std::optional<Event>> attributed_;

  CheckResult Finish() {
    if (suppressed_ > 0) {
      result_.violations.push_back("... and " + std::to_string(suppressed_) +
                                   " more violations");
    }
    return std::move(result_);
  }

  void Violation(std::string message) {
    if (result_.violations.size() < kMaxViolations) {
      result_.violations.push_back(std::move(message));
    } else {
      ++suppressed_;
    }
  }

  void Violation(Reg& r, std::string message) {
    if (r.reported) return;
    r.reported = true;
    Violation("user " + std::to_string(r.id) + ": " + std::move(message));
  }

  Reg& RegOf(std::int64_t id) {
    Reg& r = regs_[id];
    r.id = id;
    return r;
  }

  std::string Ev(const Event& e) const {
    if (e.op == kUnseen) return "a create of unknown outcome that nobody saw";
    if (e.op == kFinal) {
      return e.absent ? "final table without id " + std::to_string(e.id)
                      : "final table: id " + std::to_string(e.id) + " " + Show(*e.read);
    }
    std::string s = Describe(h_, static_cast<std::size_t>(e.op));
    if (h_.ops[e.op].kind == Kind::kList) {
      s += e.absent ? ", without id " + std::to_string(e.id)
                    : ", with id " + std::to_string(e.id) + " " + Show(*e.read);
    }
    return s;
  }

  Event OpEvent(int i, std::int64_t id) const {
    const Op& op = h_.ops[i];
    Event e;
    e.op = i;
    e.id = id;
    e.inv = op.invoked;
    e.comp = op.completed;
    return e;
  }

  Event WriteEvent(int i, std::int64_t id) const {
    Event e = OpEvent(i, id);
    // Of unknown outcome: it may take effect any time after it was sent, up to the final table.
    if (h_.ops[i].outcome != Outcome::kOk) e.comp = horizon_;
    return e;
  }

  Cluster NewCluster(int write, std::int64_t id) const {
    Cluster c;
    c.write = write;
    const Event e = WriteEvent(write, id);
    c.wInv = e.inv;
    c.wComp = e.comp;
    c.Add(e, false);
    return c;
  }

  void Tally() {
    Figures& fig = result_.figures;
    for (const Op& op : h_.ops) {
      ++fig.outcomes[static_cast<int>(op.kind)][static_cast<int>(op.outcome)];
      if (op.status != 503 && op.status != 0) continue;
      Unavailable& u = IsWrite(op.kind) ? fig.writes : fig.reads;
      if (u.count == 0 || op.completed < u.first) u.first = op.completed;
      if (u.count == 0 || op.completed > u.last) u.last = op.completed;
      ++u.count;
    }
  }

  // A history the checker cannot read is no proof of anything.
  bool Validate() {
    bool ok = true;
    auto bad = [&](std::size_t i, const std::string& why) {
      Violation("malformed history: " + Describe(h_, i) + ": " + why);
      ok = false;
    };
    double latest = 0;
    for (std::size_t i = 0; i < h_.ops.size(); ++i) {
      const Op& op = h_.ops[i];
      if (!std::isfinite(op.invoked) || !std::isfinite(op.completed) ||
          op.completed < op.invoked) {
        bad(i, "times out of order");
        continue;
      }
      latest = std::max(latest, op.completed);
      const bool writesValue = op.kind == Kind::kCreate || op.kind == Kind::kUpdate;
      if (writesValue && !op.value) bad(i, "a write without its value");
      if (op.kind != Kind::kCreate && op.kind != Kind::kList && !op.id) bad(i, "no id");
      if (op.kind == Kind::kCreate && op.outcome == Outcome::kOk && !op.id) {
        bad(i, "a create answered 200 without its id");
      }
      if (op.kind == Kind::kFetch && op.outcome == Outcome::kOk && !op.value) {
        bad(i, "a fetch answered 200 without what it read");
      }
      if (writesValue && op.value) {
        auto [it, fresh] = writerOf_.emplace(*op.value, static_cast<int>(i));
        if (!fresh) {
          bad(i, "writes the same value as " +
                     Describe(h_, static_cast<std::size_t>(it->second)));
        }
      }
    }
    horizon_ = latest + 1;
    return ok;
  }

  void Writes() {
    for (std::size_t n = 0; n < h_.ops.size(); ++n) {
      const int i = static_cast<int>(n);
      const Op& op = h_.ops[n];
      if (op.kind == Kind::kCreate && op.outcome == Outcome::kOk) {
        Reg& r = RegOf(*op.id);
        if (r.hasCreate) {
          Violation(r, "id given to two creates: " + Describe(h_, r.create.write) + "; " +
                           Describe(h_, n));
          continue;
        }
        r.hasCreate = true;
        r.create = NewCluster(i, r.id);
      } else if (op.kind == Kind::kUpdate && op.outcome == Outcome::kOk) {
        RegOf(*op.id).okUpdates.push_back(i);
      } else if (op.kind == Kind::kDelete && op.outcome == Outcome::kOk) {
        RegOf(*op.id).okDeletes.push_back(i);
      } else if (op.kind == Kind::kDelete && op.outcome == Outcome::kUnknown) {
        Reg& r = RegOf(*op.id);
        if (r.unknownDelete < 0 || op.invoked < h_.ops[r.unknownDelete].invoked) {
          r.unknownDelete = i;
        }
      } else if (op.kind != Kind::kCreate && op.kind != Kind::kList &&
                 op.outcome == Outcome::kNotFound) {
        Event e = OpEvent(i, *op.id);
        e.absent = true;
        RegOf(*op.id).absent.push_back(e);
      }
    }
  }

  // A read of a value under an id: the one write that made the value must have written it to
  // that id and taken effect.
  void ReadValue(const Event& e, const Value& v) {
    Reg& r = RegOf(e.id);
    auto it = writerOf_.find(v);
    if (it == writerOf_.end()) {
      Violation(r, Ev(e) + ": a value nobody wrote");
      return;
    }
    const int w = it->second;
    const Op& wop = h_.ops[w];
    if (wop.outcome == Outcome::kFailed || wop.outcome == Outcome::kNotFound) {
      Violation(r, Ev(e) + ": the value of " + Describe(h_, w) + ", which changed nothing");
      return;
    }
    const bool unknownCreate = wop.kind == Kind::kCreate && wop.outcome == Outcome::kUnknown;
    if (unknownCreate) {
      std::optional<Event>& first = attributed_[w];
      if (!first) {
        first = e;
        if (r.hasCreate && r.create.write != w) {
          Violation(r, "two creates made it: " + Describe(h_, r.create.write) + "; " +
                           Describe(h_, w) + ", seen in " + Ev(e));
          return;
        }
        if (!r.hasCreate) {
          r.hasCreate = true;
          r.create = NewCluster(w, r.id);
        }
      } else if (first->id != e.id) {
        Violation(r, "one create stored under two ids: " + Describe(h_, w) + ", seen in " +
                         Ev(*first) + " and in " + Ev(e));
        return;
      }
    } else if (*wop.id != e.id) {
      Violation(r, Ev(e) + ": the value " + Describe(h_, w) + " wrote to user " +
                       std::to_string(*wop.id));
      return;
    }
    if (r.reported) return;
    if (wop.kind == Kind::kCreate) {
      r.create.Add(e, true);
      return;
    }
    if (clusterOf_[w] < 0) {  // now seen to have taken effect
      clusterOf_[w] = static_cast<int>(r.updates.size());
      r.updates.push_back(NewCluster(w, r.id));
    }
    r.updates[clusterOf_[w]].Add(e, true);
  }

  // Rows of one list or of the final table: no id twice, no value twice.
  void Rows(const std::vector<std::pair<std::int64_t, Value>>& rows, const std::string& where) {
    std::unordered_map<std::int64_t, const Value*> ids;
    std::unordered_map<Value, std::int64_t, ValueHash> values;
    ids.reserve(rows.size());
    values.reserve(rows.size());
    for (const auto& [id, v] : rows) {
      if (!ids.emplace(id, &v).second) {
        Violation(where + ": id " + std::to_string(id) + " twice");
      }
      auto [it, fresh] = values.emplace(v, id);
      if (!fresh && it->second != id) {
        Violation(where + ": " + Show(v) + " under ids " + std::to_string(it->second) +
                  " and " + std::to_string(id));
      }
    }
  }

  void Reads() {
    for (std::size_t n = 0; n < h_.ops.size(); ++n) {
      const int i = static_cast<int>(n);
      const Op& op = h_.ops[n];
      if (op.outcome != Outcome::kOk) continue;
      if (op.kind == Kind::kFetch) {
        Event e = OpEvent(i, *op.id);
        e.read = &*op.value;
        ReadValue(e, *op.value);
      } else if (op.kind == Kind::kList) {
        Rows(op.listed, Describe(h_, n));
        const int pos = static_cast<int>(okLists_.size());
        okLists_.push_back(i);
        for (const auto& [id, v] : op.listed) {
          Event e = OpEvent(i, id);
          e.read = &v;
          ReadValue(e, v);
          std::vector<int>& with = RegOf(id).listsWith;
          if (with.empty() || with.back() != pos) with.push_back(pos);
        }
      }
    }
    Rows(h_.finalTable, "final table");
    for (const auto& [id, v] : h_.finalTable) {
      Event e;
      e.id = id;
      e.read = &v;
      e.inv = e.comp = horizon_ + 1;
      RegOf(id).finalValue = &v;
      ReadValue(e, v);
    }
  }

  // Calls fn for every read of `r` that found no user: 404s, the lists without it, and the
  // final table when it lacks it.
  template <typename Fn>
  bool ForEachAbsent(const Reg& r, Fn&& fn) const {
    for (const Event& e : r.absent) {
      if (!fn(e)) return false;
    }
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < okLists_.size(); ++pos) {
      if (k < r.listsWith.size() && r.listsWith[k] == static_cast<int>(pos)) {
        ++k;
        continue;
      }
      Event e = OpEvent(okLists_[pos], r.id);
      e.absent = true;
      if (!fn(e)) return false;
    }
    if (r.finalValue == nullptr) {
      Event e;
      e.id = r.id;
      e.absent = true;
      e.inv = e.comp = horizon_ + 1;
      if (!fn(e)) return false;
    }
    return true;
  }

  // Whether user `r`, made by the create cluster `k`, has a linearization (see checker.h); when
  // not, *why names the operations in the way.
  bool Linearizable(const Reg& r, const Cluster& k, std::string* why) const {
    auto say = [&](std::string s) {
      if (why) *why = std::move(s);
      return false;
    };
    // A read answered before its write was sent.
    auto early = [](const Cluster& c) { return c.write >= 0 && c.readF < c.wInv; };
    const Cluster* first = early(k) ? &k : nullptr;
    for (const Cluster& u : r.updates) {
      if (first == nullptr && early(u)) first = &u;
    }
    if (first != nullptr) {
      return say(Ev(first->readFw) + " was answered before " + Describe(h_, first->write) +
                 " that wrote it was sent");
    }
    // The create's value comes before every update's.
    for (const Cluster& u : r.updates) {
      if (k.s > u.f) {
        return say("stale or out of order: " + Ev(u.fw) + " was answered before " + Ev(k.sw) +
                   " was sent, yet the create's value comes before every update's");
      }
    }
    if (auto cycle = TwoCycle(r.updates)) {
      const Cluster& a = r.updates[cycle->first];
      const Cluster& b = r.updates[cycle->second];
      return say("stale or out of order: " + Ev(a.fw) + " was answered before " + Ev(b.sw) +
                 " was sent, and " + Ev(b.fw) + " before " + Ev(a.sw));
    }

    double fPres = k.f, sPres = k.s;
    Event fPresW = k.fw, sPresW = k.sw;
    for (const Cluster& u : r.updates) {
      if (u.f < fPres) fPres = u.f, fPresW = u.fw;
      if (u.s > sPres) sPres = u.s, sPresW = u.sw;
    }

    // The delete that takes effect, if any: the earliest sent of those that may follow every seen
    // value. The others found no user, which they answer 200 too.
    int d = -1;
    auto earlier = [&](int a) { return d < 0 || h_.ops[a].invoked < h_.ops[d].invoked; };
    for (int i : r.okDeletes) {
      if (h_.ops[i].completed >= sPres && earlier(i)) d = i;
    }
    if (r.unknownDelete >= 0 && horizon_ >= sPres && earlier(r.unknownDelete)) {
      d = r.unknownDelete;
    }
    double dInv = kInf, dComp = kInf;
    if (d >= 0) {
      const Event de = WriteEvent(d, r.id);
      dInv = de.inv;
      dComp = de.comp;
    }
    // Absent reads: before the create or after the delete. Those that fit only before were
    // answered before s0, so sent before every read after the delete was answered: the two sides
    // never conflict.
    const double f0 = std::min(fPres, dComp);
    const double s0 = std::max(sPres, dInv);
    auto fitsAbsent = [&](const Event& e) {
      return e.inv <= f0 || (d >= 0 && e.comp >= s0);
    };
    std::string message;
    auto absent = [&](const Event& e) {
      if (fitsAbsent(e)) return true;
      const Event existed = fPres <= dComp ? fPresW : WriteEvent(d, r.id);
      message = Ev(e) + " found no user, but " + Ev(existed) + " was answered before it was sent";
      if (d < 0) {
        message += ", and no delete took effect after every value seen";
      } else if (e.comp < dInv) {
        message += ", and " + Describe(h_, d) + " was sent after it was answered";
      } else {
        message += ", and " + Ev(sPresW) + " was sent after it was answered";
      }
      return false;
    };
    if (!ForEachAbsent(r, absent)) return say(std::move(message));
    for (int i : r.okDeletes) {
      if (i == d) continue;
      Event e = OpEvent(i, r.id);
      e.absent = true;
      if (!absent(e)) return say(std::move(message));
    }

    // Updates answered 200 whose value nobody saw: those that fit as reads of "absent" may have
    // found no user; the rest took effect, each as a write nobody read. Those never move f0 or s0
    // (they were sent after f0 and answered before s0), so they only have to fit among the seen
    // values: after the create's, and not within the span one seen value must last.
    std::vector<std::size_t> byF;
    std::vector<std::size_t> latest;  // among byF[0..p], the cluster with the largest s
    for (int i : r.okUpdates) {
      if (clusterOf_[i] >= 0) continue;
      Event e = OpEvent(i, r.id);
      if (fitsAbsent(e)) continue;
      const std::string took = "lost or stale update: " + Describe(h_, i) +
                               ", never seen, took effect (it fits neither before the create nor "
                               "after a delete)";
      if (k.s > e.comp) {
        return say(took + ", yet " + Ev(k.sw) + " was sent after it was answered, and the "
                   "create's value comes before every update's");
      }
      if (byF.empty() && !r.updates.empty()) {
        byF.resize(r.updates.size());
        for (std::size_t c = 0; c < byF.size(); ++c) byF[c] = c;
        std::sort(byF.begin(), byF.end(), [&](std::size_t a, std::size_t b) {
          return r.updates[a].f < r.updates[b].f;
        });
        latest.resize(byF.size());
        for (std::size_t p = 0; p < byF.size(); ++p) {
          latest[p] = p > 0 && r.updates[latest[p - 1]].s >= r.updates[byF[p]].s ? latest[p - 1]
                                                                                 : byF[p];
        }
      }
      auto end = std::lower_bound(byF.begin(), byF.end(), e.inv, [&](std::size_t c, double s) {
        return r.updates[c].f < s;
      });
      if (end == byF.begin()) continue;
      const Cluster& c = r.updates[latest[static_cast<std::size_t>(end - byF.begin()) - 1]];
      if (c.s > e.comp) {
        return say(took + ", yet it was sent after " + Ev(c.fw) + " was answered and answered "
                   "before " + Ev(c.sw) + " was sent, which both see the value of " +
                   Describe(h_, c.write));
      }
    }
    return true;
  }

  // Two update clusters that each must come before the other, if any: a must precede b when
  // s(b) > f(a).
  static std::optional<std::pair<std::size_t, std::size_t>> TwoCycle(
      const std::vector<Cluster>& cs) {
    std::vector<std::size_t> byF(cs.size());
    for (std::size_t i = 0; i < cs.size(); ++i) byF[i] = i;
    std::sort(byF.begin(), byF.end(),
              [&](std::size_t a, std::size_t b) { return cs[a].f < cs[b].f; });
    // The two largest s among byF[0..p], for every prefix.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::size_t, std::size_t>> top(cs.size(), {kNone, kNone});
    for (std::size_t p = 0; p < byF.size(); ++p) {
      auto best = p > 0 ? top[p - 1] : std::pair{kNone, kNone};
      const std::size_t c = byF[p];
      if (best.first == kNone || cs[c].s > cs[best.first].s) {
        best = {c, best.first};
      } else if (best.second == kNone || cs[c].s > cs[best.second].s) {
        best.second = c;
      }
      top[p] = best;
    }
    for (std::size_t i = 0; i < cs.size(); ++i) {
      // Clusters answered (f) before i was sent (s) must come before i; any of them sent after i
      // was answered must also come after it.
      auto end = std::lower_bound(byF.begin(), byF.end(), cs[i].s,
                                  [&](std::size_t c, double s) { return cs[c].f < s; });
      if (end == byF.begin()) continue;
      const auto [first, second] = top[static_cast<std::size_t>(end - byF.begin()) - 1];
      const std::size_t j = first != i ? first : second;
      if (j != kNone && cs[j].s > cs[i].f) return std::pair{j, i};
    }
    return std::nullopt;
  }

  void Registers() {
    // Creates of unknown outcome whose value nobody read: they may have made users that were
    // updated or deleted before anyone looked.
    std::vector<double> spare;
    for (std::size_t i = 0; i < h_.ops.size(); ++i) {
      const Op& op = h_.ops[i];
      if (op.kind == Kind::kCreate && op.outcome == Outcome::kUnknown && !attributed_[i]) {
        spare.push_back(op.invoked);
      }
    }
    std::sort(spare.begin(), spare.end());

    std::vector<std::int64_t> ids;
    ids.reserve(regs_.size());
    for (const auto& [id, r] : regs_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());

    std::vector<std::pair<std::size_t, std::int64_t>> needs;  // (last fitting spare, user)
    for (std::int64_t id : ids) {
      Reg& r = regs_[id];
      if (r.reported) continue;
      std::string why;
      if (r.hasCreate) {
        if (!Linearizable(r, r.create, &why)) Violation(r, why);
        continue;
      }
      // No value of it seen: it may never have been there, every operation finding no user.
      if (r.updates.empty()) continue;
      auto phantom = [&](double sent) {
        Event e;
        e.op = kUnseen;
        e.id = r.id;
        e.inv = sent;
        e.comp = horizon_;
        Cluster k;
        k.wInv = sent;
        k.wComp = horizon_;
        k.s = sent;  // also when -inf, which Add would not record
        k.f = horizon_;
        k.sw = k.fw = e;
        return k;
      };
      if (!Linearizable(r, phantom(-kInf), &why)) {
        Violation(r, why);
        continue;
      }
      // The latest-sent spare create that could still have made it.
      std::size_t lo = 0, hi = spare.size();
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (Linearizable(r, phantom(spare[mid]), nullptr)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo == 0) {
        NoCreate(r);
      } else {
        needs.emplace_back(lo - 1, id);
      }
    }
    std::sort(needs.begin(), needs.end());
    std::size_t used = 0;
    for (const auto& [last, id] : needs) {
      if (used <= last) {
        ++used;
      } else {
        NoCreate(regs_[id]);
      }
    }
  }

  void NoCreate(Reg& r) {
    const Cluster* first = &r.updates.front();
    for (const Cluster& u : r.updates) {
      if (u.wInv < first->wInv) first = &u;
    }
    Violation(r, Describe(h_, first->write) + " wrote a value that was seen, but no create made it (none answered 200 with "
                             "this id, and no create of unknown outcome is left that was sent "
                             "in time)");
  }
};

}  // namespace

CheckResult Check(const History& history) { return Checker(history).Run(); }

CheckResult CheckStale(const History& history, double staleness) {
  if (staleness <= 0) return Check(history);
  History earlier = history;
  for (Op& op : earlier.ops) {
    if (op.kind == Kind::kFetch || op.kind == Kind::kList) op.invoked -= staleness;
  }
  return Check(earlier);
}

double Staleness(const History& history, double most, double precision) {
  if (Check(history).ok()) return 0;
  if (!CheckStale(history, most).ok()) return -1;
  double low = 0, high = most;  // breaks with low, holds with high
  while (high - low > precision) {
    const double mid = (low + high) / 2;
    (CheckStale(history, mid).ok() ? high : low) = mid;
  }
  return high;
}

std::string Describe(const History& history, std::size_t index) {
  const Op& op = history.ops[index];
  std::string s = std::string(KindName(op.kind)) + " #" + std::to_string(index) + " (client " +
                  std::to_string(op.client) + ", " + Seconds(op.invoked) + "-" +
                  Seconds(op.completed) + " s)";
  const bool idAnswered = op.kind == Kind::kCreate;
  if (op.id && !idAnswered) s += " id " + std::to_string(*op.id);
  const bool wrote = op.kind == Kind::kCreate || op.kind == Kind::kUpdate;
  if (wrote && op.value) s += " " + Show(*op.value);
  s += " -> " + (op.status == 0 ? std::string("no answer") : std::to_string(op.status));
  if (idAnswered && op.id) s += " id " + std::to_string(*op.id);
  if (op.kind == Kind::kFetch && op.outcome == Outcome::kOk && op.value) s += " " + Show(*op.value);
  if (op.kind == Kind::kList && op.outcome == Outcome::kOk) {
    s += " (" + std::to_string(op.listed.size()) + " users)";
  }
  if (op.outcome != Outcome::kOk && !op.body.empty()) {
    constexpr std::size_t kCut = 60;
    s += " " + Quoted(op.body.substr(0, kCut));
  }
  return s;
}

std::string Summary(const Figures& f) {
  static constexpr const char* kOutcomes[] = {"ok", "not found", "failed", "unknown"};
  std::string s;
  for (int k = 0; k < 5; ++k) {
    s += KindName(static_cast<Kind>(k));
    s += ":";
    for (int o = 0; o < 4; ++o) {
      s += std::string(o ? ", " : " ") + kOutcomes[o] + " " + std::to_string(f.outcomes[k][o]);
    }
    s += "\n";
  }
  auto window = [&](const char* what, const Unavailable& u) {
    s += std::string(what) + " unavailable (503 or no answer): " + std::to_string(u.count);
    if (u.count > 0) s += ", first " + Seconds(u.first) + " s, last " + Seconds(u.last) + " s";
    s += "\n";
  };
  window("writes", f.writes);
  window("reads", f.reads);
  return s;
}

}  // namespace faults
