#pragma once
// Whether a Windows console shows ANSI colour sequences as colour, the
// decision behind EnableTerminalColour (platform/terminal.h) open here so it
// can be tested on every system. A console acts on the sequences only in
// virtual-terminal mode (ENABLE_VIRTUAL_TERMINAL_PROCESSING, Windows 10 and
// later); without it, and on a console that takes the mode but ignores it
// (wine 8's), each sequence is printed as text: lines wrap early, counting
// the escape bytes, and a sequence cut at the screen's edge leaves "[2m" in
// view.

#include <cstdint>
#include <optional>

namespace kelm::platform {

// The console output mode bit ENABLE_VIRTUAL_TERMINAL_PROCESSING.
inline constexpr uint32_t kConsoleVirtualTerminalProcessing = 0x0004;

// One console output as the colour decision sees it. Requires external
// synchronisation.
class ColourConsole {
 public:
  virtual ~ColourConsole() = default;
  // The output mode; nullopt when the handle is no console.
  virtual std::optional<uint32_t> Mode() = 0;
  // False when the console refuses mode.
  virtual bool SetMode(uint32_t mode) = 0;
  // True when the console's host acts on a sequence written in
  // virtual-terminal mode rather than printing it. Asked where nothing
  // shows (Windows: a scratch screen buffer of the same console).
  virtual bool ActsOnSequences() = 0;
};

// True when colour sequences may be written to console: it is in
// virtual-terminal mode (turned on here when it was off, and left on) and
// its host acts on the sequences. Otherwise false, and the console keeps
// the mode it had: the caller writes the plain form. Never fails.
bool TurnOnConsoleColour(ColourConsole& console);

}  // namespace kelm::platform
