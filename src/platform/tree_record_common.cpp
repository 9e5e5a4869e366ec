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

}  // namespace

std::string FormatTreeRecord(const RecordedTree& t) {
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
    if (sp == std::string_view::npos) sp = text.size();
    f.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  if (f.size() != 5 || f[0] != kTreeRecordMagic || f[1] != "1") return Fail(Error::New("tree record: not a record"));
  RecordedTree t;
  if (!isCookie(f[2])) return Fail(Error::New("tree record: bad cookie"));
  t.cookie = std::string(f[2]);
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
