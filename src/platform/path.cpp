// Host paths: the POSIX rules on POSIX; on Windows the rules of win_path.h
// (drive letters, UNC roots, "\" and "/" both separators), so that the
// working directory, $USERPROFILE and the temporary directory, which are
// Windows paths there, are cleaned, joined and taken apart correctly.
#include "platform/path.h"

#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/posix_path.h"
#include "platform/win_path.h"
#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

namespace kelm::platform {

std::string PosixCleanPath(std::string_view path) {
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

bool PosixIsLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::string cleaned = PosixCleanPath(path);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

std::string PosixDirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return PosixCleanPath(path.substr(0, slash + 1));
}

#ifdef _WIN32

std::string CleanPath(std::string_view path) { return WinPath::Clean(path); }
bool IsAbsPath(std::string_view path) { return WinPath::IsAbs(path); }
bool IsLocalPath(std::string_view path) { return WinPath::IsLocal(path); }
std::string DirPath(std::string_view path) { return WinPath::Dir(path); }

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::vector<std::string_view> elems;
  for (std::string_view p : parts) {
    if (!p.empty()) elems.push_back(p);
  }
  if (elems.empty()) return "";
  return WinPath::Join(elems);
}

#else

std::string CleanPath(std::string_view path) { return PosixCleanPath(path); }
bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }
bool IsLocalPath(std::string_view path) { return PosixIsLocalPath(path); }
std::string DirPath(std::string_view path) { return PosixDirPath(path); }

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

#endif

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

#ifdef _WIN32

// os.UserHomeDir and os.TempDir of Windows: %USERPROFILE%, and the system's
// temporary directory (TMP, TEMP, USERPROFILE, the Windows folder) without
// its trailing separator.
Result<std::string> UserHomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return Fail(Errorf("%userprofile% is not defined"));
  return home;
}

std::string TempDir() {
  // GetTempPathW names the directory without checking that it exists, as
  // the POSIX half does with $TMPDIR; std::filesystem's version fails on a
  // missing one, and a fallback folder would hide the broken set-up.
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return "C:\\Windows\\Temp";
  buf.resize(n);
  std::string dir = Narrow(buf);
  while (dir.size() > 3 && WinPath::IsPathSeparator(dir.back())) dir.pop_back();
  return dir;
}

std::string TempDirVolumeRoot() { return WinPath::VolumeName(TempDir()) + WinPath::Separator; }

#else

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Errorf("$HOME is not defined"));
  return home;
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  if (dir.empty()) return "/tmp";
  return dir;
}

std::string TempDirVolumeRoot() { return "/"; }

#endif

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
#ifdef _WIN32
  // The system completes what a plain join cannot: "\\x" (rooted, no drive)
  // takes the working directory's drive, "D:x" the working directory of
  // drive D:. Joining the working directory in front would turn "\\x" into
  // a folder below it.
  const std::wstring wide = Widen(path.empty() ? std::string_view(".") : path);
  std::wstring full(MAX_PATH + 1, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > full.size()) {
    full.resize(n);
    n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n > full.size()) return Fail(MakePathError("abs", std::string(path), int(GetLastError())));
  full.resize(n);
  return CleanPath(Narrow(full));
#else
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return Fail(MakePathError("getwd", ".", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath({cwd, path});
#endif
}

}  // namespace kelm::platform
