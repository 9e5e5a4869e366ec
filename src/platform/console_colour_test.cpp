#include "platform/console_colour.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace console_colour_test {
namespace {

constexpr uint32_t kVT = kConsoleVirtualTerminalProcessing;
// ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT, a new console's mode.
constexpr uint32_t kPlainMode = 0x0003;

// A console with a mode that takes or refuses changes and a host that acts
// on sequences or prints them; it records what was asked of it.
class FakeConsole : public ColourConsole {
 public:
  FakeConsole(std::optional<uint32_t> mode, bool takesMode, bool acts)
      : mode_(mode), takesMode_(takesMode), acts_(acts) {}
  std::optional<uint32_t> Mode() override { return mode_; }
  bool SetMode(uint32_t mode) override {
    sets.push_back(mode);
    if (!takesMode_) return false;
    mode_ = mode;
    return true;
  }
  bool ActsOnSequences() override {
    ++probes;
    // Only what the mode says: a host that acts does so in that mode alone.
    return acts_ && mode_ && (*mode_ & kVT) != 0;
  }
  std::optional<uint32_t> mode() const { return mode_; }

  std::vector<uint32_t> sets;
  int probes = 0;

 private:
  std::optional<uint32_t> mode_;
  bool takesMode_;
  bool acts_;
};

TEST(TurnOnConsoleColourTest, ColourOnlyWhereTheConsoleActsOnSequences) {
  struct Case {
    const char* name;
    std::optional<uint32_t> mode;
    bool takesMode;
    bool acts;
    bool want;
    std::optional<uint32_t> modeAfter;
    std::vector<uint32_t> sets;
    int probes;
  };
  const Case cases[] = {
      {"not a console", std::nullopt, true, true, false, std::nullopt, {}, 0},
      {"Windows 10 console, mode turned on and kept", kPlainMode, true, true, true, kPlainMode | kVT,
       {kPlainMode | kVT}, 1},
      {"console refusing the mode (legacy)", kPlainMode, false, true, false, kPlainMode, {kPlainMode | kVT}, 0},
      {"mode taken but sequences printed (wine), mode put back", kPlainMode, true, false, false, kPlainMode,
       {kPlainMode | kVT, kPlainMode}, 1},
      {"mode already on", kPlainMode | kVT, true, true, true, kPlainMode | kVT, {}, 1},
      {"mode already on but sequences printed, mode left on", kPlainMode | kVT, true, false, false,
       kPlainMode | kVT, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole console(c.mode, c.takesMode, c.acts);
    EXPECT_EQ(TurnOnConsoleColour(console), c.want);
    EXPECT_EQ(console.mode(), c.modeAfter);
    EXPECT_EQ(console.sets, c.sets);
    EXPECT_EQ(console.probes, c.probes);
  }
}

}  // namespace
}  // namespace console_colour_test
}  // namespace kelm::platform
