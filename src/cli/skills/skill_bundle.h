#pragma once
// The canonical hash of a skill and its files. The server, the task pipeline
// and the skill cache all compute it and compare the results, so the hashed
// layout is fixed byte for byte:
//
//   record(text) = decimal byte length ":" text "\n"
//   header       = record("v1") record(Source) record(ID) record(Name)
//                  record(Description) record(Content)
//   per file, sorted by Path in byte order:
//                  record(Path) record("sha256:" + hex(sha256(content))) record(content)
//   Hash         = "sha256:" + hex(sha256(header + files))
//
// Kept free of command-line code: the daemon links it too.

#include <cstdint>
#include <string>
#include <vector>

namespace kelm::cli {

struct File {
  std::string Path;     // relative to the skill's directory, forward slashes
  std::string Content;  // the file's bytes
};

struct FileRef {
  std::string Path;
  std::string SHA256;  // "sha256:" + 64 lower-case hex digits of the content's digest
  int64_t SizeBytes = 0;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct Bundle {
  std::string ID;
  std::string Source;
  std::string Name;
  std::string Description;
  std::string Content;  // the "SKILL.md" body
  std::vector<File> Files;
};

struct Manifest {
  std::string Hash;       // "sha256:" + 64 lower-case hex digits
  int64_t SizeBytes = 0;  // Content plus every file's content, in bytes
  int FileCount = 0;
  std::vector<FileRef> Files;  // in hashed order
};

// Paths, names and contents are hashed exactly as passed; nothing is cleaned
// or checked. Files with the same Path are ordered by content so the hash
// does not depend on the order they came in.
Manifest BuildManifest(Bundle bundle);

}  // namespace kelm::cli
