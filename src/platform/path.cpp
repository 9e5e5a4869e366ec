#include "platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "platform/fs.h"

namespace kelm::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsLocalPath(std::string_view path) {
  if (path.empty() || IsAbsPath(path)) return false;
  std::string cleaned = CleanPath(path);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::optional<std::string> RelativeSegments(std::string_view base, std::string_view targ, char sep, bool foldCase) {
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    std::string_view te = targ.substr(t0, ti - t0), be = base.substr(b0, bi - b0);
    if (foldCase ? !EqualFold(te, be) : te != be) break;
    // Both ended and every segment matched: the same path. Callers test
    // equality first, but on the cleaned paths with their volumes, and a
    // volume cleaned into another length ("\\\C:" and "\\\C:\\") gets here.
    if (bi == bl && ti == tl) return std::string(".");
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 == bl) return std::string(targ.substr(t0));
  std::string out = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == sep) {
      out += sep;
      out += "..";
    }
  }
  if (t0 != tl) {
    out += sep;
    out += targ.substr(t0);
  }
  return out;
}

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Errorf("$HOME is not defined"));
  return std::string(home);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return Fail(MakePathError("getwd", ".", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath({cwd, path});
}

}  // namespace kelm::platform
