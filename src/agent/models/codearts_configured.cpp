/*
 * Turns a user's CodeArts configuration file into a flat model list. The path lookup settles on
 * one of two file names; the loader reads that file up to a size limit, parses it and walks the
 * providers and their models. Misshapen entries inside valid JSON are skipped singly, while a
 * failed read or broken JSON fails the whole load.
 */
#include "agent/models/codearts_configured.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::agent {

std::string codeArtsUserConfigPath(const std::string& home) {
  const std::string dir = platform::JoinPath({home, ".codeartsdoer"});
  for (const char* name : {"codearts_cli.json", "codearts_cli.jsonc"}) {
    std::string p = platform::JoinPath({dir, name});
    // A directory of that name does not count: reading it would fail.
    if (auto info = platform::Stat(p); info && !info->IsDir()) return p;
  }
  return platform::JoinPath({dir, "codearts_cli.json"});
}

Result<std::vector<Model>> loadCodeArtsConfiguredModels(const std::string& home) {
  auto text = platform::ReadFile(codeArtsUserConfigPath(home), kCodeArtsConfigLimit);
  if (!text) {
    // The path lookup may name a file that does not exist, so this case means nothing is
    // configured.
    if (platform::IsNotExist(text.error())) return std::vector<Model>{};
    return Fail(text.error());
  }
  // std::map keeps keys in ascending byte order, as the listing wants.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  // With exceptions off, a syntax error arrives as a discarded value; an empty file ends here too.
  if (doc.is_discarded()) return Fail(Errorf("parse runtime MCP config: invalid JSON"));
  std::vector<Model> out;
  auto providers = doc.is_object() ? doc.find("provider") : doc.end();
  if (!doc.is_object() || providers == doc.end() || !providers->is_object()) return out;
  for (const auto& [rawProvider, entry] : providers->items()) {
    const std::string provider(TrimSpace(rawProvider));
    if (provider.empty() || !entry.is_object()) continue;
    auto models = entry.find("models");
    if (models == entry.end() || !models->is_object()) continue;
    for (const auto& [rawModel, m] : models->items()) {
      const std::string model(TrimSpace(rawModel));
      if (model.empty()) continue;
      std::string label = model;
      if (m.is_object()) {
        if (auto name = m.find("name"); name != m.end() && name->is_string()) {
          if (auto trimmed = TrimSpace(name->get_ref<const std::string&>()); !trimmed.empty()) {
            label = std::string(trimmed);
          }
        }
      }
      // Model key "m1" under provider "acme" with the name " Fast " gives ID "acme/m1" and Label
      // "Fast"; without a name the Label is "m1".
      out.push_back(Model{.ID = provider + "/" + model, .Label = label, .Provider = provider});
    }
  }
  return out;
}

}  // namespace kelm::agent
