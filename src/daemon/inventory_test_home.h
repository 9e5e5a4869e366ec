#pragma once
// A temporary HOME for the runtime inventory tests, with none of the
// variables that move agent programs' files, so the machine's own settings
// cannot leak in. Everything is restored and removed on destruction.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::testing {

struct InventoryHome {
  InventoryHome() {
    for (const char* name :
         {"CODEX_HOME", "CLAWDBOT_CONFIG_PATH", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME", "KIMI_CODE_HOME",
          "CODEBUDDY_CONFIG_DIR", "DAZ_HOME", "GROK_HOME", "QWEN_HOME", "QWENPAW_WORKING_DIR", "COPAW_WORKING_DIR",
          "REASONIX_HOME", "HERMES_HOME"}) {
      env.Set(name, std::nullopt);
    }
  }

  std::string Home() const { return home.str(); }
  // Writes text to a path below HOME, making its directories; gives the path.
  std::string Put(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = home.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Claude settings enabling the given plugins, each installed for the user
  // at "<HOME>/plugins/<id>".
  void InstallClaudePlugins(const std::vector<std::string>& ids) const {
    nlohmann::json enabled = nlohmann::json::object(), installed = nlohmann::json::object();
    for (const auto& id : ids) {
      enabled[id] = true;
      installed[id] = {{{"scope", "user"}, {"installPath", (home.path() / "plugins" / id).string()}}};
    }
    Put(".claude/settings.json", nlohmann::json{{"enabledPlugins", enabled}}.dump());
    Put(".claude/plugins/installed_plugins.json", nlohmann::json{{"plugins", installed}}.dump());
  }

  kelm::test::TempDir home{"kelm-inventory-home-"};
  kelm::test::ScopedEnv env{{kelm::test::kHomeVar, home.str()}};
};

}  // namespace kelm::daemon::testing
