// The runtime actions a heartbeat acknowledgement asks for that answer with
// a result body: the model list and the local skills, and the
// delivery of those results with retries.

#include <fmt/format.h>

#include "agent/process/launch_args.h"
#include "agent/model_catalog.h"
#include "base/gofmt.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/workers/local_skills.h"
#include "daemon/operations.h"
#include "daemon/workers/result_delivery.h"
#include "daemon/workers/runtime_mcp_config.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

// Providers whose agent programs cannot be told which model to use: the
// server shows their catalog (usually empty) but offers no choice.
bool modelSelectionSupported(std::string_view provider) {
  // Names are compared exactly, so a provider not listed here, even an unknown one, is reported as
  // offering a choice.
  return provider != "mcode" && provider != "qwenpaw" && provider != "zeroclaw";
}

// Every body below keeps its members in the order written: the server's
// golden answers compare bytes.
nlohmann::ordered_json failedResult(const std::string& error) {
  // The inner pairs each start with a string, so the list becomes an object and not an array of
  // arrays, with status written before error.
  return nlohmann::ordered_json{{"status", "failed"}, {"error", error}};
}

// The completed model-list body. Both lists are written even when empty:
// the server reads an absent list as "not reported", not as "none".
nlohmann::ordered_json modelListWire(const agent::Catalog& catalog, const std::vector<agent::Model>& models,
                                     std::string_view provider) {
  nlohmann::ordered_json out;
  out["status"] = "completed";
  // Assigning the array first makes an empty list come out as [] and not null. ordered_json keeps
  // its members in a vector, so adding a key can move the others: modelsJSON must not be used once
  // "supported" is added below.
  auto& modelsJSON = out["models"] = nlohmann::ordered_json::array();
  for (const auto& m : models) modelsJSON.push_back(m);
  out["supported"] = modelSelectionSupported(provider);
  auto& unavailableJSON = out["unavailable_models"] = nlohmann::ordered_json::array();
  // Filled before "fallback" is added, because that insertion may invalidate unavailableJSON.
  for (const auto& u : catalog.unavailable()) unavailableJSON.push_back(u);
  // Taken from the catalog even when the caller passed models from elsewhere, so a replaced list
  // still carries the catalog's own flag.
  out["fallback"] = catalog.Fallback;
  return out;
}

}  // namespace

// Picks the program to ask (a custom profile's launch first, the agent table second), lists its
// models and reports. Each way out goes through report once, so a failure is posted as a body too
// instead of leaving the request unanswered. The call returns only when the delivery has ended.
void Daemon::handleModelList(const Context& ctx, const Runtime& runtime, const std::string& requestID) {
  logger.Info("model list requested",
              {{"runtime_id", runtime.ID}, {"request_id", requestID}, {"provider", runtime.Provider}});
  // The same body goes out on every attempt. Capturing by reference works because the delivery
  // runs on this thread and ends before the locals do. The sender uses the context it is handed,
  // not the outer ctx.
  auto report = [&](const nlohmann::ordered_json& body) {
    reportRuntimeResultWithRetry(ctx, "model_list", runtime.ID, requestID, [&](const Context& c) {
      return client->ReportModelListResult(c, runtime.ID, requestID, body);
    });
  };

  std::string path;
  std::vector<std::string> prefix;
  // With a profile launch the agent table is not looked at, so a provider without an entry there
  // can still list its models.
  if (auto launch = customProfileLaunchForRuntime(runtime.ID)) {
    path = launch->path;
    // Only what the filter keeps reaches the listing, and the "fixed_args" count logged below is
    // taken after filtering: five arguments of which two are kept are logged as 2.
    prefix = agent::FilterLaunchPrefix(runtime.Provider, launch->fixedArgs, &logger);
    logger.Info("model list uses custom runtime profile command",
                {{"runtime_id", runtime.ID},
                 {"provider", runtime.Provider},
                 {"command_path", path},
                 {"fixed_args", static_cast<int64_t>(prefix.size())}});
  } else {
    // Held, not copied: a discovery that publishes a new table meanwhile
    // leaves this one as it was.
    const auto table = agents();
    const auto row = table->find(runtime.Provider);
    if (row == table->end()) {
      report(failedResult(fmt::format("no agent configured for provider {}", Quote(runtime.Provider))));
      return;
    }
    // The path comes from the healed entry and may differ from the one in the table. prefix stays
    // empty on this branch.
    path = resolveAgentEntryWithHeal(ctx, runtime.Provider, row->second).entry.Path;
  }

  auto catalog = ops().listModels(ctx, runtime.Provider, path, std::vector<std::string>(prefix), &logger);
  if (!catalog) {
    report(failedResult(catalog.error().Message()));
    return;
  }
  // A fallback catalog is not a failure: the answer is still "completed", and its "fallback"
  // member tells the server how far to rely on it.
  if (catalog->Fallback) {
    logger.Warn("model discovery fell back to a static catalog; reporting it as non-authoritative",
                {{"runtime_id", runtime.ID},
                 {"provider", runtime.Provider},
                 {"path", path},
                 {"count", static_cast<int64_t>(catalog->models().size())}});
  }
  // A separate list, so that it can be replaced below while the unavailable models and the
  // fallback flag still come from the catalog.
  std::vector<agent::Model> models = catalog->models();
  // Only an empty list is replaced; models the program did report are never merged with configured
  // ones. Without a home directory the empty list is reported as it is.
  if (runtime.Provider == "codearts" && models.empty()) {
    // The program lists nothing for providers the user set up by hand in its
    // configuration file; those are the models it will really run.
    if (auto home = platform::UserHomeDir()) {
      // Used for the log records only; the loader works out its file from the home directory.
      const std::string configPath = codeArtsUserConfigPath(*home);
      // A load error is logged and leaves the list empty, so the answer is still "completed". A
      // file that yields no models changes nothing and logs nothing.
      if (auto configured = loadCodeArtsConfiguredModels(*home); !configured) {
        logger.Warn("CodeArts custom model discovery failed",
                    {{"runtime_id", runtime.ID}, {"path", configPath}, {"error", configured.error()}});
      } else if (!configured->empty()) {
        logger.Info("CodeArts model discovery used user-configured providers",
                    {{"runtime_id", runtime.ID},
                     {"path", configPath},
                     {"count", static_cast<int64_t>(configured->size())}});
        // Moved only after the record above has read the size.
        models = std::move(*configured);
      }
    }
  }
  report(modelListWire(*catalog, models, runtime.Provider));
}

// The skill listing alone decides between "completed" and "failed"; what happens to the MCP
// servers only changes their own two members.
void Daemon::handleLocalSkillList(const Context& ctx, const Runtime& runtime, const std::string& requestID) {
  logger.Info("runtime local skills requested",
              {{"runtime_id", runtime.ID}, {"request_id", requestID}, {"provider", runtime.Provider}});
  nlohmann::ordered_json body;
  // After a failed skill listing the MCP servers are not asked for, and the body has no members
  // besides status and error.
  if (auto skills = ops().listLocalSkills(runtime.Provider); !skills) {
    body = failedResult(skills.error().Message());
  } else {
    body["status"] = "completed";
    // null, not []: the server tells "keeps no local skills" from "has none".
    if (skills->supported) {
      body["skills"] = nlohmann::ordered_json::array();
      for (const auto& s : skills->value) body["skills"].push_back(localSkillSummaryWire(s));
    } else {
      body["skills"] = nullptr;
    }
    body["supported"] = skills->supported;
    // Both members get their defaults before the lookup. A failed lookup then leaves [] and false,
    // and a later assignment changes the value in place without moving the member.
    body["mcp_servers"] = nlohmann::ordered_json::array();
    body["mcp_supported"] = false;
    if (auto servers = ops().listLocalMcpServers(runtime.Provider); !servers) {
      logger.Warn("runtime local MCP discovery failed",
                  {{"runtime_id", runtime.ID}, {"provider", runtime.Provider}, {"error", servers.error()}});
    } else {
      for (const auto& m : servers->value) body["mcp_servers"].push_back(localMcpServerWire(m));
      body["mcp_supported"] = servers->supported;
    }
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_list", runtime.ID, requestID, [&](const Context& c) {
    return client->ReportLocalSkillListResult(c, runtime.ID, requestID, body);
  });
}

// Unlike the list action, which answers "completed" with null skills for a provider that keeps
// none, an import from such a provider is a failed result, since there is no bundle to send.
void Daemon::handleLocalSkillImport(const Context& ctx, const Runtime& runtime, const std::string& requestID,
                                    const std::string& skillKey) {
  logger.Info("runtime local skill import requested", {{"runtime_id", runtime.ID},
                                                       {"request_id", requestID},
                                                       {"provider", runtime.Provider},
                                                       {"skill_key", skillKey}});
  nlohmann::ordered_json body;
  if (auto loaded = ops().loadLocalSkillBundle(runtime.Provider, skillKey); !loaded) {
    // The loader's message is passed on unchanged, for instance when the key is unknown or not
    // valid.
    body = failedResult(loaded.error().Message());
  } else if (!loaded->supported) {
    body = failedResult(fmt::format("provider {} does not expose runtime local skills", Quote(runtime.Provider)));
  } else {
    body = nlohmann::ordered_json{{"status", "completed"}, {"skill", localSkillBundleWire(loaded->value)}};
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_import", runtime.ID, requestID, [&](const Context& c) {
    return client->ReportLocalSkillImportResult(c, runtime.ID, requestID, body);
  });
}

// Puts the shared retry loop behind one signature for the handlers above. kind only labels the log
// records; which endpoint is called is up to send. The way the delivery ended is dropped here, so
// a result that never arrived shows only in the log.
void Daemon::reportRuntimeResultWithRetry(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                                          const std::string& requestID,
                                          const std::function<Status(const Context&)>& send) {
  // The tests look records up by these exact texts, so a change here needs the same change there.
  static constexpr resultDeliveryTexts kTexts{
      .cancelled = "runtime async report cancelled",
      .succeededAfterRetry = "runtime async report succeeded after retry",
      .rejected = "runtime async report rejected — not retrying",
      .willRetry = "runtime async report failed — will retry",
      .exhausted = "runtime async report exhausted retries",
  };
  deliverResultWithRetry(ctx, kRuntimeReportDelays, *clock, logger, kTexts,
                         {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}}, send);
}

}  // namespace kelm::daemon
