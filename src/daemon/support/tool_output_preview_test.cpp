#include "daemon/support/tool_output_preview.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "cli/text_helpers.h"

namespace kelm::daemon::support {
namespace tool_output_preview_test {
namespace {

// The preview as its definition reads: sanitise all, then cut.
toolOutputPreviewResult Reference(std::string_view output) {
  std::string clean = cli::SanitizeTextForPostgres(output);
  if (clean.size() <= kToolOutputPreviewLimit) return {clean, false};
  std::size_t cut = kToolOutputPreviewLimit;
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  return {clean.substr(0, cut), true};
}

TEST(ToolOutputPreview, CutsAtTheLimitOnACharacterBoundary) {
  const std::string exact(8192, 'a');
  EXPECT_EQ(toolOutputPreview(exact), (toolOutputPreviewResult{exact, false}));

  // 8191 ASCII bytes, then a two-byte character at 8191..8192: the cut at
  // 8192 would split it, so the preview stops before it.
  const std::string across = std::string(8191, 'a') + "\u00e9";
  ASSERT_EQ(across.size(), 8193u);
  EXPECT_EQ(toolOutputPreview(across), (toolOutputPreviewResult{std::string(8191, 'a'), true}));

  // A four-byte character across the cut steps back three bytes.
  const std::string emoji = std::string(8190, 'a') + "\U0001F600";
  EXPECT_EQ(toolOutputPreview(emoji), (toolOutputPreviewResult{std::string(8190, 'a'), true}));

  EXPECT_EQ(toolOutputPreview(""), (toolOutputPreviewResult{"", false}));
}

TEST(ToolOutputPreview, MeasuresTheSanitisedText) {
  // 9000 bytes, 900 of them NUL: 8100 bytes once clean, so not cut.
  std::string nuls;
  for (int i = 0; i < 900; ++i) nuls += std::string(9, 'x') + '\0';
  auto p = toolOutputPreview(nuls);
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.output, std::string(8100, 'x'));

  // 3000 invalid bytes, each alone between letters: 3000 U+FFFD (9000
  // bytes) plus 3000 letters, so cut, and never inside a U+FFFD.
  std::string invalid;
  for (int i = 0; i < 3000; ++i) invalid += "\xffz";
  p = toolOutputPreview(invalid);
  EXPECT_TRUE(p.truncated);
  EXPECT_TRUE(ValidUTF8(p.output));
  EXPECT_EQ(p, Reference(invalid));
}

TEST(ToolOutputPreview, HeadOnlySanitisingGivesTheWholeTextsAnswer) {
  // Inputs where the bounded head ends inside a character, inside an
  // invalid run, or after NULs that eat into it: each must equal the
  // sanitise-all answer.
  std::vector<std::string> inputs;
  for (std::size_t pad = 8180; pad < 8200; ++pad) {
    inputs.push_back(std::string(pad, 'a') + "\u00e9\U0001F600\u4e2d" + std::string(40, 'b'));
    inputs.push_back(std::string(pad, 'a') + "\xe2\x82" + std::string(40, 'b'));  // truncated sequence
    inputs.push_back(std::string(pad, 'a') + std::string(10, '\xff') + "\u00e9" + std::string(40, 'b'));
  }
  inputs.push_back(std::string(20000, '\0') + "tail");
  inputs.push_back(std::string(100000, '\0') + std::string(9000, 'c'));
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += std::string("\0\xf0\x9f\x98", 4) + "\u00e9";
  inputs.push_back(mixed);
  for (const auto& in : inputs) {
    auto got = toolOutputPreview(in);
    EXPECT_EQ(got, Reference(in)) << "size " << in.size();
    EXPECT_LE(got.output.size(), kToolOutputPreviewLimit);
  }
}

}  // namespace
}  // namespace tool_output_preview_test
}  // namespace kelm::daemon::support
