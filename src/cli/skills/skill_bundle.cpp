/*
 * Turns a skill and its files into a manifest. The file list is sorted, then a single running
 * SHA-256 takes the header fields followed by three records per file, while the same loop collects
 * sizes and per-file digests. The sort has to come first, since it fixes both the hashed order and
 * the order of the returned list.
 */
#include "cli/skills/skill_bundle.h"

#include <algorithm>
#include <string_view>

#include "base/hash.h"

namespace kelm::cli {

namespace {

// The length says where a text ends: "a:b" goes in as "3:a:b\n", so separators inside a text
// cannot be mistaken for a record's end.
void writeRecord(Sha256Hasher& h, std::string_view text) {
  h.Update(std::to_string(text.size()));
  h.Update(":");
  h.Update(text);
  h.Update("\n");
}

}  // namespace

Manifest BuildManifest(Bundle bundle) {
  std::vector<File> files = std::move(bundle.Files);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.Path != b.Path) return a.Path < b.Path;  // std::string compares bytes as unsigned
    return a.Content < b.Content;
  });

  Sha256Hasher h;
  for (std::string_view field :
       {std::string_view("v1"), std::string_view(bundle.Source), std::string_view(bundle.ID),
        std::string_view(bundle.Name), std::string_view(bundle.Description), std::string_view(bundle.Content)}) {
    writeRecord(h, field);
  }

  Manifest m;
  m.SizeBytes = static_cast<int64_t>(bundle.Content.size());
  m.Files.reserve(files.size());
  for (const File& f : files) {
    std::string digest = "sha256:" + Sha256Hex(f.Content);
    writeRecord(h, f.Path);
    writeRecord(h, digest);
    writeRecord(h, f.Content);
    m.SizeBytes += static_cast<int64_t>(f.Content.size());
    // The digest is moved from here, so it must already have been hashed above.
    m.Files.push_back(FileRef{f.Path, std::move(digest), static_cast<int64_t>(f.Content.size())});
  }
  m.FileCount = static_cast<int>(files.size());
  m.Hash = "sha256:" + h.HexSum();
  return m;
}

}  // namespace kelm::cli
