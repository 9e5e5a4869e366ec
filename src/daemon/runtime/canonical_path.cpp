/*
 * Reduces the spellings of a program path to one launch form: the path is made absolute, examined
 * with Stat, followed through its links and then shortened by text alone. The first step that
 * fails returns its error, so resolving starts only on an existing entry that is not a directory.
 * Shortening is optional by design: when the plain form is doubtful, the prefixed path is returned
 * as it came.
 */
#include "daemon/runtime/canonical_path.h"

#include <cerrno>

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/real_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelm::daemon {

Result<std::string> executablePathForLaunchWindows(const std::string& path) {
  auto abs = platform::AbsPath(path);
  if (!abs) return Fail(abs.error());
  return canonicalPath(*abs);
}

Result<std::string> canonicalPath(const std::string& path) {
  // Tested before any file system call, because a C-string interface would stop at the NUL and
  // look at a shorter path.
  if (path.find('\0') != std::string::npos) return Fail(platform::MakePathError("open", path, EINVAL));
  // Only files can be launched: a directory fails as it would when opened
  // for launching.
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(platform::MakePathError("open", path, EISDIR));
  auto final = platform::HostLinkFileSystem().FinalPath(path);
  if (!final) return Fail(final.error());
  return trimExtendedLengthPrefix(*final);
}

std::string trimExtendedLengthPrefix(std::string_view path) {
  constexpr std::string_view kUNC = "\\\\?\\UNC\\";
  constexpr std::string_view kPlain = "\\\\?\\";
  std::string candidate;
  if (path.starts_with(kUNC)) {
    candidate = "\\\\" + std::string(path.substr(kUNC.size()));
  } else if (path.starts_with(kPlain)) {
    std::string_view rest = path.substr(kPlain.size());
    // Without a separator after the colon, "C:" would mean the drive's current folder once the
    // prefix is gone.
    if (rest.size() < 3 || rest[1] != ':' || (rest[2] != '\\' && rest[2] != '/')) return std::string(path);
    candidate = std::string(rest);
  } else {
    return std::string(path);
  }
  if (!fitsWithoutExtendedLengthPrefix(candidate)) return std::string(path);
  return candidate;
}

bool fitsWithoutExtendedLengthPrefix(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t units = 1;  // the terminating NUL
  while (!path.empty()) {
    DecodedRune d = DecodeRune(path);
    units += d.rune >= 0x10000 ? 2 : 1;
    // Moves on by at least one byte, so the loop ends whatever size was decoded.
    path.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return units <= kClassicPathLimit;
}

std::string discoveredExecutablePath(const std::string& path) {
  auto abs = platform::AbsPath(path);
  return abs ? *abs : path;
}

void EnsureHiddenConsole() {
#ifdef _WIN32
  if (::GetConsoleWindow() != nullptr) return;
  if (!::AllocConsole()) return;
  if (HWND w = ::GetConsoleWindow()) ::ShowWindow(w, SW_HIDE);
#endif
}

}  // namespace kelm::daemon
