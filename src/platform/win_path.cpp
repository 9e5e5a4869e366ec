#include "platform/win_path.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/path.h"

namespace kelm::platform::WinPath {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The path starts with prefix, letter case ignored and any separator matching
// any separator; a longer path must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsPathSeparator(prefix[i])) {
      if (!IsPathSeparator(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsPathSeparator(s[prefix.size()]);
}

// Index of the separator that ends the share of a UNC path starting at
// prefixLen, or the whole length.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (IsPathSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:" not followed by a separator: relative to that drive's current directory.
bool isDriveRelative(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && (p.size() == 2 || !IsPathSeparator(p[2]));
}

std::string trimOneTrailingSeparator(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsPathSeparator(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    // The element after the prefix belongs to the volume, so "\\?\C:\" keeps
    // its root separator when cleaned.
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsPathSeparator(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && IsPathSeparator(path[1])) return uncLen(path, 2);
  return 0;
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string VolumeName(std::string_view path) { return FromSlash(path.substr(0, VolumeNameLen(path))); }

bool IsAbs(std::string_view path) {
  size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsPathSeparator(path[0]) && path.size() >= 2 && IsPathSeparator(path[1])) return true;
  std::string_view rest = path.substr(l);
  return !rest.empty() && IsPathSeparator(rest[0]);
}

bool EqualFold(std::string_view a, std::string_view b) { return kelm::EqualFold(a, b); }

std::string Clean(std::string_view original) {
  size_t volLen = VolumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsPathSeparator(original[0]) && IsPathSeparator(original[1])) {
      return FromSlash(original);  // a UNC volume alone
    }
    return std::string(original) + ".";
  }
  bool rooted = IsPathSeparator(path[0]);
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsPathSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsPathSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsPathSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsPathSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !IsPathSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  // A relative result must not turn into a drive or native-prefixed path:
  // "a\..\c:" must not become "c:", nor "\a\..\??\c:\x" the path "\??\c:\x".
  bool unchanged = path.substr(0, std::min(out.size(), path.size())) == out;
  if (volLen == 0 && !unchanged) {
    for (char c : out) {
      if (IsPathSeparator(c)) break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
    if (out.size() >= 3 && IsPathSeparator(out[0]) && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return FromSlash(original.substr(0, volLen)) + FromSlash(out);
}

std::string Join(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // the first non-empty element is taken as it is
    } else if (IsPathSeparator(last)) {
      // Never build a UNC path out of elements that were not one.
      while (!e.empty() && IsPathSeparator(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || IsPathSeparator(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays drive-relative: "C:f".
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string Join(std::string_view a, std::string_view b) { return Join(std::vector<std::string_view>{a, b}); }

std::string Dir(std::string_view path) {
  size_t volLen = VolumeNameLen(path);
  size_t i = path.size();
  while (i > volLen && !IsPathSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(volLen, i - volLen));
  std::string vol = FromSlash(path.substr(0, volLen));
  if (dir == "." && volLen > 2) return vol;  // a UNC volume
  return vol + dir;
}

bool IsReservedName(std::string_view name) {
  // Device names take any suffix after a dot or a colon, and blanks at the
  // end of the base are ignored.
  std::string_view base = name;
  size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto up3 = [&] {
    return std::string{upper(base[0]), upper(base[1]), upper(base[2])};
  };
  if (base.size() == 3) {
    std::string u = up3();
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  }
  if (base.size() >= 4) {
    std::string u = up3();
    if (u == "COM" || u == "LPT") {
      std::string_view rest = base.substr(3);
      if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
      // Superscript one, two and three count as digits too.
      if (rest == "\xc2\xb9" || rest == "\xc2\xb2" || rest == "\xc2\xb3") return true;
      return false;
    }
  }
  // CONIN$ and CONOUT$ open console handles. A reserved base with an
  // extension is a device on some Windows versions and not on others; it is
  // treated as one, which only ever refuses more.
  return EqualFold(base, "CONIN$") || EqualFold(base, "CONOUT$");
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsPathSeparator(path[0])) return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    if (!elem.empty() && IsReservedName(elem)) return false;
    i = j + 1;
  }
  std::string cleaned = Clean(path);
  return !(cleaned == ".." || cleaned.starts_with("..\\"));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string baseVol = VolumeName(basepath);
  std::string targVol = VolumeName(targpath);
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (EqualFold(targ, base)) return ".";
  base = base.substr(baseVol.size());
  targ = targ.substr(targVol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && VolumeNameLen(baseVol) > 2) {
    base = "\\";  // "\\host\share" as the base covers every path below the share
  }
  bool baseSlashed = !base.empty() && base[0] == '\\';
  bool targSlashed = !targ.empty() && targ[0] == '\\';
  auto fail = [&] {
    return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  };
  if (baseSlashed != targSlashed || !EqualFold(baseVol, targVol)) return fail();
  auto rel = RelativeSegments(base, targ, '\\', true);
  if (!rel) return fail();
  return *rel;
}

bool HasExtendedPrefix(std::string_view p) {
  return p.size() >= 4 && IsPathSeparator(p[0]) && IsPathSeparator(p[1]) && (p[2] == '?' || p[2] == '.') &&
         IsPathSeparator(p[3]);
}

bool HasNativePrefix(std::string_view p) {
  if (p.size() >= 4 && IsPathSeparator(p[0]) && p[1] == '?' && p[2] == '?' && IsPathSeparator(p[3])) return true;
  return p.size() >= 5 && IsPathSeparator(p[0]) && IsPathSeparator(p[1]) && p[2] == '?' && p[3] == '?' &&
         IsPathSeparator(p[4]);
}

std::string absNoClean(std::string_view path, const std::optional<std::string>& cwd) {
  if (IsAbs(path) || !cwd) return std::string(path);
  if (!path.empty() && IsPathSeparator(path[0])) return VolumeName(*cwd) + FromSlash(path);
  size_t volLen = VolumeNameLen(path);
  if (volLen == 0) return trimOneTrailingSeparator(*cwd) + "\\" + std::string(path);
  if (isDriveRelative(path)) {
    std::string cwdVol = VolumeName(*cwd);
    if (cwdVol.size() == 2 && cwdVol[1] == ':' && EqualFold(cwdVol, path.substr(0, 2))) {
      return trimOneTrailingSeparator(*cwd) + "\\" + std::string(path.substr(2));
    }
  }
  return std::string(path);
}

SplitPath splitNoClean(std::string_view path) {
  SplitPath out;
  size_t i = VolumeNameLen(path);
  while (i < path.size() && IsPathSeparator(path[i])) ++i;
  out.root = std::string(path.substr(0, i));
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    out.elements.emplace_back(path.substr(i, j - i));
    while (j < path.size() && IsPathSeparator(path[j])) ++j;
    i = j;
  }
  return out;
}

std::pair<std::string, bool> win32FromExtendedLength(std::string_view path) {
  if (path.size() > 8 && HasExtendedPrefix(path) && path[2] == '?' && EqualFold(path.substr(4, 3), "UNC") &&
      IsPathSeparator(path[7])) {
    return {"\\\\" + std::string(path.substr(8)), true};
  }
  if (HasExtendedPrefix(path)) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && IsPathSeparator(rest[2])) {
      return {std::string(rest), true};
    }
  }
  return {std::string(path), false};
}

std::optional<std::string> JunctionTarget(std::string_view target) {
  std::string t = FromSlash(target);
  if (HasNativePrefix(t)) return std::nullopt;
  if (HasExtendedPrefix(t)) {
    auto [plain, ok] = win32FromExtendedLength(t);
    if (!ok) return std::nullopt;
    t = std::move(plain);
  }
  if (t.size() >= 2 && IsPathSeparator(t[0]) && IsPathSeparator(t[1])) return std::nullopt;
  return t;
}

bool sameWin32Path(std::string_view a, std::string_view b) {
  auto [plain, ok] = win32FromExtendedLength(a);
  return EqualFold(ok ? std::string_view(plain) : a, b);
}

ClassifiedTarget classifyTarget(std::string_view target, std::string_view linkDir,
                                const std::optional<std::string>& cwd) {
  ClassifiedTarget out;
  std::string t(target);
  if (HasNativePrefix(t)) {
    // Junction targets are written in the native object namespace.
    std::string_view rest = std::string_view(t).substr(IsPathSeparator(t[1]) ? 5 : 4);
    if (rest.size() >= 4 && EqualFold(rest.substr(0, 3), "UNC") && IsPathSeparator(rest[3])) {
      t = "\\\\" + std::string(rest.substr(4));
    } else if (rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && IsPathSeparator(rest[2])) {
      t = std::string(rest);
    } else {
      // Anything else in that namespace (a volume identifier, a device) has
      // no drive form; its extended-length spelling keeps it whole instead of
      // letting it pass for a path relative to the link.
      t = "\\\\?\\" + std::string(rest);
    }
  }
  if (HasExtendedPrefix(t)) {
    auto [plain, ok] = win32FromExtendedLength(t);
    if (ok) {
      SplitPath s = splitNoClean(plain);
      out.root = std::move(s.root);
      out.elements = std::move(s.elements);
    } else {
      out.root = t;
      out.final = true;
    }
    out.ok = true;
    return out;
  }
  SplitPath s;
  if (IsAbs(t)) {
    s = splitNoClean(t);
  } else if (!t.empty() && IsPathSeparator(t[0])) {
    s = splitNoClean(VolumeName(linkDir) + FromSlash(t));
  } else if (isDriveRelative(t)) {
    if (!cwd) return out;
    std::string cwdVol = VolumeName(*cwd);
    if (!(cwdVol.size() == 2 && EqualFold(cwdVol, std::string_view(t).substr(0, 2)))) return out;
    s = splitNoClean(trimOneTrailingSeparator(*cwd) + "\\" + t.substr(2));
  } else {
    s = splitNoClean(t);
    s.root = std::string(linkDir);
  }
  out.root = std::move(s.root);
  out.elements = std::move(s.elements);
  out.ok = true;
  return out;
}

std::string dropLastSegment(std::string_view path) { return Dir(path); }
std::string joinSegment(std::string_view a, std::string_view b) { return Join(a, b); }

}  // namespace kelm::platform::WinPath
