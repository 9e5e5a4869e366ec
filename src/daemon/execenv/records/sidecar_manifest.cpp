/*
 * Records what is created in a directory that belongs to someone else, and undoes it later.
 * recordMkdirAll and recordWriteFile append each entry they made to a sidecarManifest, which
 * writeSidecarManifest stores as JSON under the environment root. CleanupSidecars and
 * removeReusedManagedSkillDirs load that file through readManifest, whose outcome keeps a missing
 * file, a failed read and a failed parse apart. CleanupSidecars and the destructor of
 * SidecarRollbackOnFailure both end in rollBackManifest, which relies on parents having been
 * appended before their children.
 */
#include "daemon/execenv/records/sidecar_manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/records/record_json.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

// Inside rollBackManifest a parameter of the same name hides this helper.
std::string manifestPath(const std::string& root) { return platform::JoinPath({root, kSidecarManifestFile}); }

// Wraps the sentinel, so callers can test with Is while the message still names the path.
Error refusal(const std::string& path) {
  return WrapWithText(errRefuseOverwrite(), fmt::format("{}: {}", errRefuseOverwrite().Message(), path));
}

// The default covers the signed, unsigned and floating types alike: {"dirs":[1]} is reported as
// "cannot unmarshal number".
std::string_view jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// Creates path exclusively and writes content; the refusal when anything is
// there already. A failed write removes the file this call created.
Status writeNewFile(const std::string& path, std::string_view content, std::uint32_t perm) {
  // A host path: on Windows "\" separates and a volume name leads.
  const platform::PathRules& rules = platform::HostPathRules();
  // Cleaning comes before the split, so that "/w/a//b/" gives the parent "/w/a" and the name "b"
  // rather than an empty name.
  std::string cleaned = rules.Clean(path);
  std::string name = platform::BaseName(rules, cleaned);
  // The creation and the removal after a failed write both go through this one opened parent. A
  // missing parent fails here.
  auto dir = platform::RootedDir::Open(rules.Dir(cleaned));
  if (!dir) return Fail(dir.error());
  auto fd = dir->CreateExclusive(name, perm);
  if (!fd) {
    // Something took the name after recordWriteFile's own check; the caller gets the same refusal
    // as if that check had seen it.
    if (platform::IsExist(fd.error())) return Fail(refusal(path));
    return Fail(fd.error());
  }
  // A Windows handle, not a C runtime descriptor: written and closed
  // through the platform layer.
  Status wrote = platform::WriteFdContent(*fd, content, path);
  // Closed even after a failed write, so the handle is not leaked. A close error counts only when
  // the write succeeded, because the earlier error is the one worth reporting.
  Status closed = platform::CloseFd(*fd, path);
  if (wrote && !closed) wrote = closed;
  if (!wrote) {
    (void)dir->Remove(name);
    return wrote;
  }
  return {};
}

}  // namespace

// Built on the first call and shared by all callers; the reference stays valid until the program
// ends.
const Error& errRefuseOverwrite() {
  static const Error err = Error::New("execenv: refuse to overwrite pre-existing path");
  return err;
}

RecordWriteFileHook& recordWriteFileAfterCheckHookForTesting() {
  static RecordWriteFileHook hook;
  return hook;
}

// Walks up from path to the nearest existing ancestor, then creates. With "/w/a" present,
// "/w/a/b/c" collects c and then b, and the reversed append below records "/w/a/b" before
// "/w/a/b/c".
Status recordMkdirAll(const std::string& path, std::uint32_t perm, sidecarManifest* manifest) {
  if (path.empty() || manifest == nullptr) return platform::MkdirAll(path, perm);
  std::vector<std::string> missing;
  std::string cur = platform::CleanPath(path);
  while (cur != ".") {
    auto st = platform::Lstat(cur);
    if (st) break;
    // An unreadable status leaves open whether the directory is ours to record, so nothing is
    // created.
    if (!platform::IsNotExist(st.error())) return Fail(Wrapf(st.error(), "stat ancestor {}", cur));
    missing.push_back(cur);
    std::string parent = platform::DirPath(cur);
    // A filesystem root is its own parent; without this test the walk would not end there.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  // Appending waits for this call, so a failed creation leaves the manifest as it was.
  if (auto made = platform::MkdirAll(path, perm); !made) return made;
  manifest->Dirs.insert(manifest->Dirs.end(), missing.rbegin(), missing.rend());
  return {};
}

Status recordWriteFile(const std::string& path, std::string_view content, std::uint32_t perm,
                       sidecarManifest* manifest) {
  if (manifest == nullptr) return platform::WriteFile(path, content, perm);
  auto st = platform::Lstat(path);
  if (st) return Fail(refusal(path));
  // A missing parent also counts as "not there" and passes this check; writeNewFile then reports
  // it.
  if (!platform::IsNotExist(st.error())) return Fail(Wrapf(st.error(), "stat target {}", path));
  if (const auto& hook = recordWriteFileAfterCheckHookForTesting()) hook(path);
  if (auto wrote = writeNewFile(path, content, perm); !wrote) return wrote;
  // Recorded last, so the manifest lists only files that were written and closed without error.
  manifest->Files.push_back(path);
  return {};
}

std::string skillSlugCandidate(std::string_view base, int n) {
  if (n <= 0) return std::string(base);
  if (n == 1) return fmt::format("{}-kelm", base);
  return fmt::format("{}-kelm-{}", base, n);
}

Result<SkillDirChoice> allocateCollisionFreeSkillDir(const std::string& skillsDir, std::string_view base) {
  for (int n = 0; n < kSkillDirAttempts; ++n) {
    std::string candidate = skillSlugCandidate(base, n);
    std::string dir = platform::JoinPath({skillsDir, candidate});
    auto st = platform::Lstat(dir);
    if (st) continue;
    // A name whose status is unknown may be taken, so the search stops instead of moving on to the
    // next number.
    if (!platform::IsNotExist(st.error())) return Fail(Wrapf(st.error(), "stat candidate {}", dir));
    return SkillDirChoice{std::move(candidate), std::move(dir)};
  }
  return Fail(Errorf("allocate collision-free skill dir under {}: exhausted {} attempts for base {}", skillsDir,
                     kSkillDirAttempts, Quote(base)));
}

std::string encodeSidecarManifest(const sidecarManifest& manifest) {
  // The ordered type keeps insertion order; the plain json type would sort the keys and put "dirs"
  // before "files".
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!manifest.Files.empty()) doc["files"] = manifest.Files;
  if (!manifest.Dirs.empty()) doc["dirs"] = manifest.Dirs;
  return ToJSON(doc);
}

Result<sidecarManifest> decodeSidecarManifest(std::string_view text) {
  // A document that is only "null" decodes to the empty manifest, as Go's
  // decoder leaves the record untouched.
  if (TrimSpace(text) == "null") return sidecarManifest{};
  auto doc = decodeRecordObject(text, "execenv.sidecarManifest");
  if (!doc) return Fail(doc.error());
  sidecarManifest out;
  // Fills one list or fails with an error worded like Go's decoder. Entries gathered before a bad
  // item never reach the caller, because out is returned only after both lists succeed.
  auto list = [&](std::string_view key, std::vector<std::string>& into) -> Status {
    const nlohmann::json* v = recordMember(*doc, key);
    // The list stays empty. A member given as null has to end here too, since it would fail the
    // array check below.
    if (v == nullptr) return {};
    if (!v->is_array()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field sidecarManifest.{} of type []string",
                         jsonKind(*v), key));
    }
    for (const auto& item : *v) {
      if (item.is_null()) continue;  // names nothing to remove
      if (!item.is_string()) {
        return Fail(Errorf("json: cannot unmarshal {} into Go struct field sidecarManifest.{} of type string",
                           jsonKind(item), key));
      }
      into.push_back(item.get<std::string>());
    }
    return {};
  };
  if (auto s = list("files", out.Files); !s) return Fail(s.error());
  if (auto s = list("dirs", out.Dirs); !s) return Fail(s.error());
  return out;
}

Status writeSidecarManifest(const std::string& root, const sidecarManifest* manifest) {
  if (root.empty()) return {};
  // Without a manifest the text is "{}", so a list left by an earlier run is replaced rather than
  // kept.
  static const sidecarManifest kEmpty;
  return platform::WriteFile(manifestPath(root), encodeSidecarManifest(manifest ? *manifest : kEmpty), 0644);
}

namespace {

// Missing is kept apart from the two failures because both callers treat it as success with
// nothing to do.
enum class ReadOutcome { kRead, kMissing, kReadError, kParseError };

// manifest is filled only for kRead, and err is set only for the two failures.
struct ManifestRead {
  ReadOutcome outcome;
  sidecarManifest manifest;
  Error err;
};

ManifestRead readManifest(const std::string& path) {
  auto text = platform::ReadRegularFile(path, kSidecarManifestReadLimit);
  if (!text) {
    if (platform::IsNotExist(text.error())) return {ReadOutcome::kMissing, {}, {}};
    return {ReadOutcome::kReadError, {}, text.error()};
  }
  auto decoded = decodeSidecarManifest(*text);
  if (!decoded) return {ReadOutcome::kParseError, {}, decoded.error()};
  return {ReadOutcome::kRead, std::move(*decoded), {}};
}

}  // namespace

Status CleanupSidecars(const std::string& root) {
  if (root.empty()) return {};
  std::string path = manifestPath(root);
  ManifestRead r = readManifest(path);
  switch (r.outcome) {
    case ReadOutcome::kMissing: return {};
    case ReadOutcome::kReadError: return Fail(Wrapf(r.err, "read sidecar manifest {}", path));
    case ReadOutcome::kParseError: return Fail(Wrapf(r.err, "parse sidecar manifest {}", path));
    case ReadOutcome::kRead: break;
  }
  // Passing the path makes the rollback delete the manifest file as its last step.
  return rollBackManifest(r.manifest.Files, r.manifest.Dirs, path);
}

DirEntriesAnswer dirHasEntries(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (names) return {!names->empty(), true};
  if (platform::IsNotExist(names.error())) return {false, true};
  return {false, false};
}

Status rollBackManifest(const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                        const std::string& manifestPath) {
  // Holds the first error only; later ones are dropped while the loops carry on.
  Error first;
  auto note = [&first](Error e) {
    if (!first) first = std::move(e);
  };
  for (const auto& f : files) {
    if (f.empty()) continue;
    auto removed = platform::Remove(f);
    if (!removed && !platform::IsNotExist(removed.error())) note(Wrapf(removed.error(), "remove {}", f));
  }
  // Recorded as [a, a/b], the list is taken as a/b and then a, so a is already empty when its turn
  // comes.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string& d = *it;
    if (d.empty()) continue;
    // Only ever an empty directory: Remove would also unlink a file or a
    // link that took the directory's place, which is no longer ours.
    auto st = platform::Lstat(d);
    if (!st) {
      if (!platform::IsNotExist(st.error())) note(Wrapf(st.error(), "rmdir {}", d));
      continue;
    }
    if (!st->IsDir()) continue;
    auto removed = platform::Remove(d);
    if (removed || platform::IsNotExist(removed.error())) continue;
    // Asked only after the removal failed, to tell a directory in use, which stays silently, from
    // one that is empty or cannot be listed, whose removal error is reported.
    DirEntriesAnswer has = dirHasEntries(d);
    if (has.known && has.hasEntries) continue;  // the user's or the agent's now
    note(Wrapf(removed.error(), "rmdir {}", d));
  }
  // SidecarRollbackOnFailure passes an empty path here. Otherwise the file goes even if an entry
  // above failed, so a later cleanup finds no list.
  if (!manifestPath.empty()) {
    auto removed = platform::Remove(manifestPath);
    if (!removed && !platform::IsNotExist(removed.error())) {
      note(Wrapf(removed.error(), "remove manifest {}", manifestPath));
    }
  }
  if (first) return Fail(first);
  return {};
}

Status removeReusedManagedSkillDirs(const std::string& root, const std::string& skillsDir) {
  if (root.empty() || skillsDir.empty()) return {};
  ManifestRead r = readManifest(manifestPath(root));
  switch (r.outcome) {
    case ReadOutcome::kMissing: return {};
    case ReadOutcome::kReadError: return Fail(Wrap(r.err, "read sidecar manifest for reuse skill rollback"));
    case ReadOutcome::kParseError: return Fail(Wrap(r.err, "parse sidecar manifest for reuse skill rollback"));
    case ReadOutcome::kRead: break;
  }
  // Both sides are cleaned and compared as text. For "/w/skills", the recorded "/w/skills/lint"
  // matches, while "/w/skills" itself and "/w/skills/lint/deep" do not; the latter goes along with
  // lint.
  std::string cleanSkills = platform::CleanPath(skillsDir);
  Error first;
  for (const auto& d : r.manifest.Dirs) {
    if (d.empty()) continue;
    if (platform::DirPath(platform::CleanPath(d)) != cleanSkills) continue;
    auto removed = platform::RemoveAll(d);
    if (!removed && !first) first = Wrapf(removed.error(), "remove managed skill dir {}", d);
  }
  if (first) return Fail(first);
  return {};
}

// Reads the manifest at destruction time, so entries recorded after the guard was built are
// included. A destructor has no result to return, so a failure is logged, or dropped when there is
// no logger.
SidecarRollbackOnFailure::~SidecarRollbackOnFailure() {
  if (succeeded_ || manifest_ == nullptr) return;
  auto rolled = rollBackManifest(manifest_->Files, manifest_->Dirs, "");
  if (!rolled && logger_ != nullptr) {
    logger_->Warn("execenv: roll back sidecars after failed prepare",
                  {{"work_dir", workDir_}, {"error", rolled.error()}});
  }
}

}  // namespace kelm::daemon::execenv
