#include <fmt/format.h>

#include <charconv>

#include "platform/tree_record.h"

namespace kelm::platform {

namespace {

constexpr std::string_view kTreeRecordMagic = "kelm-owned-tree";

bool isCookie(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <typename T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Whether path can name the cgroup of the tree with cookie: absolute, no
// empty, "." or ".." component, no line break, last component
// "kelm-tree-<cookie>".
bool isTreeCgroupPath(std::string_view path, std::string_view cookie) {
  if (path.size() < 2 || path[0] != '/' || path.find('\n') != std::string_view::npos) return false;
  size_t start = 1;
  std::string_view last;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    last = part;
    start = slash + 1;
  }
  return last.starts_with("kelm-tree-") && last.substr(10) == cookie;
}

}  // namespace

std::string FormatTreeRecord(const RecordedTree& t) {
  if (!t.cgroup.empty()) {
    return fmt::format("{} 2 {} {} {} {}\n", kTreeRecordMagic, t.cookie, static_cast<long long>(t.leader),
                       t.leader_start, t.cgroup);
  }
  return fmt::format("{} 1 {} {} {}\n", kTreeRecordMagic, t.cookie, static_cast<long long>(t.leader),
                     t.leader_start);
}

Result<RecordedTree> ParseTreeRecord(std::string_view text) {
  // A record is written whole by a rename, so anything but exactly one
  // complete line is damage (or not ours): it is refused, never guessed at.
  if (text.empty() || text.back() != '\n') return Fail(Error::New("tree record: truncated"));
  text.remove_suffix(1);
  std::vector<std::string_view> f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t sp = text.find(' ', start);
    // The cgroup path of the second form runs to the end of the line.
    if (sp == std::string_view::npos || (f.size() == 5 && f[1] == "2")) sp = text.size();
    f.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  const bool v1 = f.size() == 5 && f[1] == "1";
  const bool v2 = f.size() == 6 && f[1] == "2";
  if ((!v1 && !v2) || f[0] != kTreeRecordMagic) return Fail(Error::New("tree record: not a record"));
  RecordedTree t;
  if (!isCookie(f[2])) return Fail(Error::New("tree record: bad cookie"));
  t.cookie = std::string(f[2]);
  if (v2) {
    if (!isTreeCgroupPath(f[5], t.cookie)) return Fail(Error::New("tree record: bad cgroup"));
    t.cgroup = std::string(f[5]);
  }
  long long leader = 0;
  if (!parseDecimal(f[3], leader) || leader < 0 || leader > 0x3fffffff) {
    return Fail(Error::New("tree record: bad leader"));
  }
  t.leader = static_cast<pid_t>(leader);
  if (!parseDecimal(f[4], t.leader_start)) return Fail(Error::New("tree record: bad start time"));
  if ((t.leader == 0) != (t.leader_start == 0)) return Fail(Error::New("tree record: leader without start time"));
  return t;
}

}  // namespace kelm::platform
