/*
 * Finds the session file a resumed run will continue and works out token usage from its cost-state
 * lines. A capture goes from the child's environment to a config directory, an absolute path, the
 * newest matching file and a backward scan for the last recorded usage. It must happen before the
 * run starts writing, because the file size at that moment divides earlier records from the run's
 * own. After the run the snapshot reopens the path, checks that it is still the same file and
 * scans just the part past that size.
 */
#include "agent/backends/claude/claude_session_usage.h"


#include <algorithm>

#include "agent/line_scanner.h"
#include "agent/stream/json_fields.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/shared_read_file.h"


namespace kelm::agent {

namespace {

// Upper bound of a single read; the scan's buffer also holds whatever line start was carried over.
constexpr int64_t kCostStateChunk = 64 * 1024;

bool envNameEquals(std::string_view a, std::string_view b, EnvNameRule rule) {
  return rule == EnvNameRule::CaseSensitive ? a == b : EqualFold(a, b);
}

// Reads through the platform's shared file: binary on every system, opened
// so that claude may go on appending to, replacing or removing the file, and
// with an identity (volume and file id) that tells a replacement apart.
claudeReadAt preader(platform::SharedReadFile& f) {
  // The returned function refers to f and must not outlive it. It repeats short reads until count
  // bytes are there or a read yields zero, because the backward scan joins neighbouring chunks and
  // a gap between them would corrupt a line.
  return [&f](char* buf, size_t count, int64_t offset) -> kelm::Result<size_t> {
    size_t got = 0;
    while (got < count) {
      auto n = f.ReadAt(buf + got, count - got, offset + static_cast<int64_t>(got));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    return got;
  };
}

// The usage a cost-state line decides, or nullopt for other lines.
std::optional<std::optional<usageMap>> costStateOf(std::string_view line) {
  // There are two levels of result. An outer nullopt means the line says nothing and the search
  // goes on to older lines; an outer value ends the search, even if the usage inside it is absent.
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  auto f = jsonFields::decode(line);
  if (!f) return std::nullopt;
  std::string type;
  if (!jsonReadField(*f, "type", [&](std::string_view r) { return jsonReadText(r, type); })) return std::nullopt;
  if (type != "cost-state") return std::nullopt;
  std::map<std::string, claudeResultModelUsage> models;
  // A cost-state line whose model usage cannot be decoded is passed over, so an older readable one
  // can still decide.
  if (!jsonReadField(*f, "modelUsage", [&](std::string_view r) { return decodeClaudeModelUsageMap(r, models); })) {
    return std::nullopt;
  }
  usageMap usage = claudeModelUsage(models);
  // An empty usage is still an answer: it stops the scan instead of letting older totals come
  // back.
  if (usage.empty()) return std::optional<usageMap>{};
  return std::optional<usageMap>{std::move(usage)};
}

}  // namespace

std::string lastClaudeEnvValue(const std::vector<std::string>& env, std::string_view name, EnvNameRule rule) {
  std::string value;
  for (const auto& e : env) {
    // Splits at the first "=", so the value may contain more of them; entries without one are
    // ignored.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Later entries overwrite earlier ones, and a later "NAME=" resets the value to empty.
    if (envNameEquals(std::string_view(e).substr(0, eq), name, rule)) value = e.substr(eq + 1);
  }
  return value;
}

kelm::Result<std::string> claudeConfigDir(const std::vector<std::string>& env, EnvNameRule rule) {
  // A variable set to an empty value counts as unset here and falls through to the next source.
  if (auto dir = lastClaudeEnvValue(env, "CLAUDE_CONFIG_DIR", rule); !dir.empty()) return dir;
  if (auto profile = lastClaudeEnvValue(env, "USERPROFILE", rule); !profile.empty()) {
    return platform::JoinPath({profile, ".claude"});
  }
  auto home = platform::UserHomeDir();
  if (!home) return Fail(Wrap(home.error(), "resolve home directory for Claude config"));
  return platform::JoinPath({*home, ".claude"});
}

kelm::Result<std::string> resolveClaudeConfigPath(const std::string& dir, const std::string& cwd) {
  if (platform::IsAbsPath(dir)) return platform::CleanPath(dir);
  if (!cwd.empty()) {
    // The working directory may be relative too, so it is made absolute first: "conf" under
    // "/work/dir" gives "/work/dir/conf".
    auto base = platform::AbsPath(cwd);
    if (!base) return Fail(Wrap(base.error(), "resolve Claude working directory"));
    return platform::JoinPath({*base, dir});
  }
  auto abs = platform::AbsPath(dir);
  if (!abs) return Fail(Wrap(abs.error(), "resolve Claude config directory"));
  return abs;
}

bool validClaudeSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

kelm::Result<std::string> findClaudeSessionFile(const std::string& configDir, const std::string& id) {
  if (!validClaudeSessionID(id)) return Fail(Errorf("invalid Claude session id {}", Quote(id)));
  std::string projects = platform::JoinPath({configDir, "projects"});
  auto listed = platform::ReadDirNames(projects);
  if (!listed) return Fail(Wrap(listed.error(), "read Claude projects directory"));
  std::vector<std::string> names = std::move(*listed);
  // Sorting makes ties predictable: the time comparison below is strict, so of two files with
  // equal times the one in the first directory by name wins.
  std::sort(names.begin(), names.end());

  const std::string file = id + ".jsonl";
  std::string best;
  std::chrono::system_clock::time_point bestTime;
  Error firstErr;
  for (const auto& name : names) {
    std::string candidate = platform::JoinPath({projects, name, file});
    auto info = platform::Stat(candidate);
    if (!info) {
      // An unreadable candidate does not end the search. Its error is kept and reported only if no
      // directory yields a file.
      if (!platform::IsNotExist(info.error()) && !firstErr) firstErr = info.error();
      continue;
    }
    if (!info->IsRegular()) continue;
    if (best.empty() || info->mtime > bestTime) {
      best = candidate;
      bestTime = info->mtime;
    }
  }
  if (!best.empty()) return best;
  if (firstErr) return Fail(Wrap(firstErr, "locate Claude session"));
  return Fail(Wrapf(Error::New("file does not exist"), "locate Claude session {}", Quote(id)));
}

// Walks from end towards start, and the first line that decides is the last one in file order.
// With start 0 and end 70100 the first read covers [4564,70100) and the second [0,4564). The line
// cut at 4564 waits in carry until the second read supplies its beginning.
kelm::Result<std::optional<usageMap>> readLastClaudeCostStateUsage(const claudeReadAt& readAt, int64_t start,
                                                             int64_t end) {
  if (start < 0 || end < start) return Fail(Errorf("invalid Claude session range [{},{})", start, end));
  std::string carry;      // the start of a line whose beginning lies in an earlier chunk
  bool dropping = false;  // the line being carried was too long and is skipped
  std::string buf;
  int64_t pos = end;
  while (pos > start) {
    int64_t n = std::min<int64_t>(kCostStateChunk, pos - start);
    pos -= n;
    buf.resize(static_cast<size_t>(n));
    auto got = readAt(buf.data(), buf.size(), pos);
    if (!got) return Fail(Wrap(got.error(), "read Claude session"));
    buf.resize(*got);
    if (dropping) {
      // Everything up to the last line end still belongs to the dropped line.
      size_t nl = buf.rfind('\n');
      if (nl == std::string::npos) continue;
      buf.resize(nl + 1);
      dropping = false;
    }
    // The carried text follows this chunk in the file, so it goes at the end and completes the
    // chunk's last line.
    buf += carry;
    carry.clear();
    std::string_view text = buf;
    size_t begin = 0;
    // While earlier bytes remain, the text before the first line end may be only the tail of a
    // line. At start there is nothing earlier, so the first line is taken as whole.
    if (pos > start) {
      size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        carry.assign(text);
        if (carry.size() > kLineBufferMax) {
          carry.clear();
          dropping = true;
        }
        continue;
      }
      carry.assign(text.substr(0, nl));
      begin = nl + 1;
    }
    // Complete lines lie in text[begin, end); look at them from the last.
    size_t lineEnd = text.size();
    // For "a\nb\n" the passes see the empty piece after the last line end, then "b", then "a". The
    // test against begin keeps the search out of the carried part and avoids stepping below zero
    // on empty text.
    for (;;) {
      size_t lineStart = begin;
      if (lineEnd > begin) {
        size_t nl = text.rfind('\n', lineEnd - 1);
        if (nl != std::string_view::npos && nl >= begin) lineStart = nl + 1;
      }
      // A line over the limit is never decoded, wherever it was cut.
      if (lineEnd - lineStart <= kLineBufferMax) {
        if (auto decided = costStateOf(text.substr(lineStart, lineEnd - lineStart))) return *decided;
      }
      if (lineStart == begin) break;
      lineEnd = lineStart - 1;
    }
    if (carry.size() > kLineBufferMax) {
      carry.clear();
      dropping = true;
    }
  }
  return std::optional<usageMap>{};
}

kelm::Result<claudeUsageSnapshot> captureClaudeUsageSnapshot(const std::vector<std::string>& env, const std::string& cwd,
                                                       const std::string& sessionID) {
  auto dir = claudeConfigDir(env);
  if (!dir) return Fail(dir.error());
  auto resolved = resolveClaudeConfigPath(*dir, cwd);
  if (!resolved) return Fail(resolved.error());
  auto path = findClaudeSessionFile(*resolved, sessionID);
  if (!path) return Fail(path.error());

  auto f = platform::SharedReadFile::Open(*path);
  if (!f) return Fail(Wrap(f.error(), "open Claude session"));
  auto st = f->Stat();
  if (!st) return Fail(Wrap(st.error(), "stat Claude session"));
  // The size from this one Stat bounds the scan and becomes the offset below, so a line appended
  // in between is left to the run's share and not counted twice.
  auto baseline = readLastClaudeCostStateUsage(preader(*f), 0, st->size);
  if (!baseline) return Fail(Wrap(baseline.error(), "read Claude usage baseline"));

  claudeUsageSnapshot snap;
  snap.path = *path;
  snap.fileInfo = {st->dev, st->ino, st->size};
  snap.offset = st->size;
  snap.baseline = std::move(*baseline);
  return snap;
}

// Returns the recorded totals as they stand, without taking off the baseline. Equal size and
// offset make an empty range, which is a success with no usage.
kelm::Result<std::optional<usageMap>> claudeUsageSnapshot::appendedCostStateUsage() const {
  auto f = platform::SharedReadFile::Open(path);
  if (!f) return Fail(Wrap(f.error(), "reopen Claude session"));
  auto st = f->Stat();
  if (!st) return Fail(Wrap(st.error(), "stat Claude session after exit"));
  // Checked before the size, because a replacement may be as long as the old file or longer, and
  // then the offset would point into unrelated text.
  if (st->dev != fileInfo.device || st->ino != fileInfo.inode) {
    return Fail(Error::New("Claude session file was replaced during execution"));
  }
  if (st->size < offset) return Fail(Error::New("Claude session file shrank during execution"));
  return readLastClaudeCostStateUsage(preader(*f), offset, st->size);
}

}  // namespace kelm::agent
