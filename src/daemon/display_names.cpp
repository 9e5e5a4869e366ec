#include "daemon/display_names.h"

#include <map>

#include "agent/registry.h"

namespace kelm::daemon {

namespace {

using displayTable = std::map<std::string, std::string, std::less<>>;

// Built on first use, so a start that never names a runtime never pays for
// the built-in runtime table.
const displayTable& displayNames() {
  static const displayTable table = [] {
    displayTable t{
        {"codearts", "CodeArts"}, {"daz", "DeepSeek Harness"}, {"traecli", "Trae"},
        {"grok", "Grok"},         {"qoderclicn", "Qoder CN"}, {"qwen", "Qwen Code"},
        {"qwenpaw", "QwenPaw"},   {"mcode", "MiniMax Code"},  {"zeroclaw", "ZeroClaw"},
    };
    for (const auto& rt : agent::builtinRuntimes()) {
      if (!rt.DisplayName.empty()) t[rt.ID] = rt.DisplayName;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string providerDisplayName(std::string_view provider) {
  if (provider.empty()) return {};
  const auto& t = displayNames();
  if (auto it = t.find(provider); it != t.end()) return it->second;
  std::string out(provider);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace kelm::daemon
