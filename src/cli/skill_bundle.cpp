/*
 * Turns a skill bundle into a manifest: a sorted file list with sizes and digests, and one SHA-256
 * over the bundle's fields and files. One hasher runs through the whole build while a fresh one
 * digests each file. Sorting and length-prefixed records make the hash independent of the order in
 * which files arrive.
 */
#include "cli/skill_bundle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace kelm::cli {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Write(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Lower-case hexadecimal digest; the hasher is spent afterwards.
  std::string HexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // SHA-256 sets len to 32, so the text has 64 digits.
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// "kelm" is hashed as "4:kelm\n". The length keeps field borders clear even when the text contains
// newlines.
void writeRecord(Sha256& h, std::string_view text) {
  h.Write(std::to_string(text.size()));
  h.Write(":");
  h.Write(text);
  h.Write("\n");
}

}  // namespace

Manifest BuildManifest(Bundle bundle) {
  std::vector<File> files = std::move(bundle.Files);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.Path != b.Path) return a.Path < b.Path;  // std::string compares bytes as unsigned
    // Files that share a path are ordered by content, so duplicates also hash the same way each
    // time.
    return a.Content < b.Content;
  });

  Sha256 h;
  // This order and the leading "v1" are part of the hash; changing either changes the hash of
  // existing bundles.
  for (std::string_view field :
       {std::string_view("v1"), std::string_view(bundle.Source), std::string_view(bundle.ID),
        std::string_view(bundle.Name), std::string_view(bundle.Description), std::string_view(bundle.Content)}) {
    writeRecord(h, field);
  }

  Manifest m;
  m.SizeBytes = static_cast<int64_t>(bundle.Content.size());
  m.Files.reserve(files.size());
  for (const File& f : files) {
    Sha256 fh;
    fh.Write(f.Content);
    std::string digest = "sha256:" + fh.HexDigest();
    writeRecord(h, f.Path);
    // Must come before the push_back below, which moves digest away.
    writeRecord(h, digest);
    writeRecord(h, f.Content);
    m.SizeBytes += static_cast<int64_t>(f.Content.size());
    m.Files.push_back(FileRef{f.Path, std::move(digest), static_cast<int64_t>(f.Content.size())});
  }
  m.FileCount = static_cast<int>(files.size());
  m.Hash = "sha256:" + h.HexDigest();
  return m;
}

}  // namespace kelm::cli
