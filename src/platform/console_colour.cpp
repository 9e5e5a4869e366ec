#include "platform/console_colour.h"

namespace kelm::platform {

bool TurnOnConsoleColour(ColourConsole& console) {
  const std::optional<uint32_t> mode = console.Mode();
  if (!mode) return false;
  const bool wasOn = (*mode & kConsoleVirtualTerminalProcessing) != 0;
  // Refused by consoles before Windows 10 and by the legacy console.
  if (!wasOn && !console.SetMode(*mode | kConsoleVirtualTerminalProcessing)) return false;
  if (console.ActsOnSequences()) return true;
  // The mode was taken but does nothing: put back what the console had, so
  // nothing else relies on it. A mode found on is someone else's: left on.
  if (!wasOn) (void)console.SetMode(*mode);
  return false;
}

}  // namespace kelm::platform
