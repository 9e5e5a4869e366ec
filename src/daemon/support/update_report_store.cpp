/*
 * Keeps undelivered update results on disk, one JSON file per request. keep writes a record under
 * a name hashed from its two ids; list reads the files back, recomputes that name from the decoded
 * ids, and either returns a file's state, sets the file aside or reports a failure; remove deletes
 * by the file name that list filled in. All three check the directory before touching a file in
 * it, and only keep asks for it to be created.
 */
#include "daemon/support/update_report_store.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/support/terminal_report_queue.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::support {

namespace {

constexpr int64_t kUpdateReportVersion = 1;
// A kept state is a few hundred bytes; anything far larger is not one.
constexpr size_t kUpdateReportFileLimit = size_t(1) << 20;
constexpr std::string_view kUpdateReportsDirName = ".pending-update-reports";
constexpr std::string_view kUpdateReportsVersionDirName = "v1";
constexpr std::string_view kStoreSubject = "update report store";

Result<keptUpdateReport> decodeKeptUpdateReport(std::string_view data) {
  auto doc = DecodeJSON(data);
  if (!doc) return Fail(doc.error());
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return Fail(Errorf("not a JSON object"));
  // A missing key and a value that is not a string both read as empty, which the id check below
  // turns into an error.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto version = j.find("version");
  // The type is tested before the value is read, since get would throw on a string; a version
  // written as 1.0 is refused too.
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != kUpdateReportVersion) {
    return Fail(Errorf("unsupported update report version"));
  }
  keptUpdateReport out;
  out.runtimeID = text("runtime_id");
  out.updateID = text("update_id");
  if (out.runtimeID.empty() || out.updateID.empty()) return Fail(Errorf("update report has no runtime or update id"));
  auto result = j.find("result");
  // The contains test has to come first: indexing a const JSON object with an absent key is
  // undefined.
  if (result == j.end() || !result->is_object() || !result->contains("status") || !(*result)["status"].is_string()) {
    return Fail(Errorf("update report has no result status"));
  }
  // The whole object is taken, so fields beside "status" survive the round trip.
  out.result = *result;
  return out;
}

}  // namespace

std::string updateReportFileName(std::string_view runtimeID, std::string_view updateID) {
  std::string key;
  key.reserve(runtimeID.size() + updateID.size() + 1);
  // The NUL keeps the ids apart: without it, "ab" with "c" and "a" with "bc" would share one file.
  // Hashing also gives a fixed-length name without path separators, whatever the ids contain.
  key.append(runtimeID).push_back('\0');
  key.append(updateID);
  return Sha256Hex(key) + ".json";
}

updateReportStore::updateReportStore(const std::string& workspacesRoot, std::string_view ns)
    : where_{workspacesRoot, {std::string(kUpdateReportsDirName), std::string(kUpdateReportsVersionDirName),
                              std::string(ns)}},
      dir_(where_.path()) {}

std::string updateReportStore::unreadableDir() const { return platform::JoinPath({dir_, kUnreadableKeptReportDir}); }

Status updateReportStore::keep(std::string_view runtimeID, std::string_view updateID, const nlohmann::json& result) {
  if (auto st = ensureKeptReportDir(where_, kStoreSubject); !st) return st;
  nlohmann::json rec;
  rec["version"] = kUpdateReportVersion;
  rec["runtime_id"] = std::string(runtimeID);
  rec["update_id"] = std::string(updateID);
  rec["result"] = result;
  auto data = MarshalJSON(rec);
  if (!data) return Fail(Wrap(data.error(), "encode update report"));
  data->push_back('\n');
  const std::string name = updateReportFileName(runtimeID, updateID);
  // Dropping the five characters of ".json" leaves the hash; the leading dot makes list skip the
  // temporary file.
  const std::string temp = "." + name.substr(0, name.size() - 5) + "-*.tmp";
  if (auto st = platform::WriteFileAtomic(platform::JoinPath({dir_, name}), *data, 0600, temp); !st) {
    return Fail(Wrap(st.error(), "write update report"));
  }
  // Best effort: a file the machine forgets in a crash is a state lost as
  // it was before it was kept.
  (void)platform::SyncDir(dir_);
  return {};
}

// Trouble with one file is gathered in out.err and the loop goes on; the call itself fails only
// when the directory cannot be used.
Result<keptUpdateReportListing> updateReportStore::list() {
  keptUpdateReportListing out;
  if (auto st = ensureKeptReportDir(where_, kStoreSubject, /*create=*/false); !st) {
    if (platform::IsNotExist(st.error())) return out;
    return Fail(Wrap(st.error(), "read update report store"));
  }
  auto names = platform::ReadDirNames(dir_);
  if (!names) {
    // The directory can vanish between the check above and this read, which still counts as an
    // empty store.
    if (platform::IsNotExist(names.error())) return out;
    return Fail(Wrap(names.error(), "read update report store"));
  }
  std::sort(names->begin(), names->end());
  std::vector<Error> errs;
  for (const std::string& name : *names) {
    // Temporary files of a write under way, or left by a crash.
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    // Lstat does not follow links, so a link to a directory is not skipped here. If Lstat fails,
    // the read below decides what happens to the file.
    if (auto info = platform::Lstat(platform::JoinPath({dir_, name})); info && info->IsDir()) continue;
    keptReportFile file = readKeptReportFile(dir_, name, kUpdateReportFileLimit, readFile);
    if (!file.data && !file.unusable) {
      // Removed since the listing: nothing to deliver. Any other failure
      // may pass, and the state stays for the next start.
      if (!platform::IsNotExist(file.passing)) {
        errs.push_back(Wrapf(file.passing, "kept update report {}", name));
      }
      continue;
    }
    // From here an empty reason means deliverable. rep starts as a failure and is replaced only by
    // decoding, so it may be dereferenced only while reason is empty.
    Error reason = file.unusable;
    Result<keptUpdateReport> rep = Fail(Error());
    if (!reason) {
      rep = decodeKeptUpdateReport(*file.data);
      if (!rep) {
        reason = Wrapf(rep.error(), "decode {}", name);
      } else if (name != updateReportFileName(rep->runtimeID, rep->updateID)) {
        // A valid record copied to "copy.json" ends here: keep would never replace it under that
        // name, and its state could be listed twice.
        reason = Errorf("update report {} does not match its request", name);
      }
    }
    if (reason) {
      // It can never be delivered: out of the way, kept for a person.
      auto moved = setAsideKeptReport(where_, name, kStoreSubject);
      if (!moved) {
        // The file is still in place, so a later list meets it again; both errors are reported,
        // why it is unusable and why it would not move.
        errs.push_back(Join({Wrapf(reason, "kept update report {}", name),
                             Wrapf(moved.error(), "set aside unreadable update report {}", name)}));
        continue;
      }
      out.setAside.push_back({name, std::move(reason), std::move(*moved)});
      continue;
    }
    // Decoding sees only the contents, so the name that remove needs is added here.
    rep->fileName = name;
    out.entries.push_back(std::move(*rep));
  }
  out.err = Join(std::move(errs));
  return out;
}

// Only fileName selects what is deleted; the ids are not consulted, so pass a report that came
// from list.
Status updateReportStore::remove(const keptUpdateReport& report) {
  if (auto st = ensureKeptReportDir(where_, kStoreSubject, /*create=*/false); !st) {
    if (platform::IsNotExist(st.error())) return {};
    return st;
  }
  if (auto st = platform::Remove(platform::JoinPath({dir_, report.fileName})); !st) {
    if (platform::IsNotExist(st.error())) return {};
    return Fail(Wrap(st.error(), "remove update report"));
  }
  return {};
}

// Callers must handle null. Trimming serves only the blank test; the root is passed on as
// configured.
std::shared_ptr<updateReportStore> newUpdateReportStore(const Config& cfg) {
  if (TrimSpace(cfg.WorkspacesRoot).empty()) return nullptr;
  return std::make_shared<updateReportStore>(
      cfg.WorkspacesRoot, terminalReportNamespace(cfg.ServerBaseURL, cfg.Profile, cfg.DaemonID));
}

}  // namespace kelm::daemon::support
