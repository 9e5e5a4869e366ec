// Lexical path rules (POSIX and Windows) applied to server- and user-supplied
// paths: attachment names, skill file paths, working directories, link
// targets. Invariants: Clean is idempotent, a local path stays below its
// base once joined, and joining a base with Rel(base, target) names target.
// Input: one byte choosing the rules, then base and target split at the
// first NUL.

#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "platform/path_rules.h"
#include "platform/win_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);
  const bool windows = kelm::fuzz::TakeByte(text) & 1;
  const auto& rules = windows ? kelm::platform::WindowsPathRules() : kelm::platform::PosixPathRules();
  size_t nul = text.find('\0');
  std::string_view base = text.substr(0, nul);
  std::string_view target = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  // On Windows the algebra (Clean a fixed point, Join with Rel giving the
  // target back) is checked for plain paths only: an optional drive letter,
  // then names of letters, digits, blanks, "-", "_" and dots. Elsewhere
  // Windows' lexical rules, as Go's, break it on purpose: a path that is
  // all volume (\??\C:, or even /: and \: read as drives) gets a "." from
  // each Clean, Join keeps a path that ends in ":" drive-relative even where
  // the ":" ends no drive, an incomplete UNC prefix reads as a volume, and
  // Clean shields a result that would start with \?? only when the input
  // changed. All inputs still run through every call.
  auto plain = [&](std::string_view p) {
    if (!windows) return true;
    std::string vol = rules.VolumeName(p);
    const bool drive = vol.size() == 2 && std::isalpha(static_cast<unsigned char>(vol[0]));
    if (!vol.empty() && !drive) return false;
    for (unsigned char c : p.substr(vol.size())) {
      if (!std::isalnum(c) && std::string_view(" -_./\\").find(char(c)) == std::string_view::npos) return false;
    }
    return true;
  };

  for (std::string_view p : {base, target}) {
    std::string clean = rules.Clean(p);
    FUZZ_CHECK(!clean.empty());
    if (plain(p)) FUZZ_CHECK(rules.Clean(clean) == clean);
    if (rules.IsLocal(p)) {
      FUZZ_CHECK(!rules.IsAbs(p));
      FUZZ_CHECK(clean != ".." && !clean.starts_with(std::string("..") + rules.Separator()));
      // A local path joined to a directory stays inside it.
      std::string root = windows ? "C:\\root" : "/root";
      std::string joined = rules.Join(root, p);
      FUZZ_CHECK(joined == root || joined.starts_with(root + rules.Separator()));
    }
    (void)rules.Dir(p);
    (void)rules.VolumeName(p);
    (void)rules.SplitNoClean(p);
    (void)rules.AbsNoClean(p, std::string(windows ? "C:\\cwd" : "/cwd"));
  }

  if (auto rel = rules.Rel(base, target); rel && plain(base) && plain(target)) {
    FUZZ_CHECK(rules.SamePathText(rules.Join(base, *rel), rules.Clean(target)));
  }

  if (windows) {
    namespace W = kelm::platform::WinPath;
    (void)W::win32FromExtendedLength(base);
    (void)W::classifyTarget(target, "C:\\links", std::string("C:\\cwd"));
    (void)W::IsReservedName(base);
    FUZZ_CHECK(W::EqualFold(base, base));
  }
  return 0;
}
