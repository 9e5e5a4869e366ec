/*
 * Decodes a JSON text into a mode and its gateway settings. Parsing and field reading report
 * through one Status, so a syntax error and a wrongly typed member end in the same warning and the
 * same empty result. The readers fill a config in place and may stop halfway; the decoder then
 * drops it. A config that was read in full passes a last step that keeps the gateway fields only
 * for one mode.
 */
#include "daemon/task/env/openclaw_runtime_config.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/json.h"

namespace kelm::daemon::task {

namespace {

bool openclawEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last member of obj whose name matches key without regard to case;
// null when there is none.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* found = nullptr;
  // There is no early return, so a later match replaces an earlier one. A nlohmann object iterates
  // in key order, not text order: given both "MODE" and "mode", the value of "mode" wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (openclawEqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

Status readText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(obj, key);
  // An absent or null member is a success that leaves out untouched, so the field keeps its
  // default.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Errorf("member {:?} is not a string", key));
  out = v->get<std::string>();
  return {};
}

Status readConfig(const nlohmann::json& doc, openclawRuntimeConfig& cfg) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(Errorf("runtime config is not a JSON object"));
  if (auto st = readText(doc, "mode", cfg.mode); !st) return st;
  const nlohmann::json* gw = member(doc, "gateway");
  if (gw == nullptr || gw->is_null()) return {};
  if (!gw->is_object()) return Fail(Errorf("member \"gateway\" is not an object"));
  if (auto st = readText(*gw, "host", cfg.gatewayHost); !st) return st;
  if (auto st = readText(*gw, "token", cfg.gatewayToken); !st) return st;
  if (const nlohmann::json* port = member(*gw, "port"); port != nullptr && !port->is_null()) {
    // A number with a fraction, such as 1.5, is held as a float and fails here, as does the string
    // "80".
    if (port->is_number_integer()) {
      cfg.gatewayPort = port->get<int64_t>();
    } else {
      return Fail(Errorf("member \"port\" is not an integer"));
    }
  }
  if (const nlohmann::json* tls = member(*gw, "tls"); tls != nullptr && !tls->is_null()) {
    if (!tls->is_boolean()) return Fail(Errorf("member \"tls\" is not a boolean"));
    cfg.gatewayTLS = tls->get<bool>();
  }
  return {};
}

// The parser's text can quote the input it stopped at ("last read: …"),
// which may be part of the gateway token: only the part before it is logged.
std::string parseErrorText(const Error& err) {
  std::string text = err.Message();
  if (size_t at = text.find("; last read"); at != std::string::npos) text.resize(at);
  return text;
}

}  // namespace

openclawRuntimeConfig decodeOpenclawRuntimeConfig(std::string_view raw, const Logger* logger) {
  if (raw.empty()) return {};
  openclawRuntimeConfig cfg;
  Status st;
  if (auto doc = ParseJSON(raw)) {
    st = readConfig(*doc, cfg);
  } else {
    st = Fail(doc.error());
  }
  if (!st) {
    if (logger != nullptr) {
      logger->Warn("openclaw runtime_config: parse failed; falling back to local mode",
                   {{"error", parseErrorText(st.error())}});
    }
    // A new empty value, not cfg: with mode "gateway" and port "80", cfg already holds the mode
    // when the port fails.
    return {};
  }
  if (!cfg.mode.empty() && cfg.mode != "local" && cfg.mode != "gateway" && logger != nullptr) {
    logger->Warn("openclaw runtime_config: unrecognized mode; falling back to local mode", {{"mode", cfg.mode}});
  }
  // Member names ignore case but this value does not: "Gateway" gets the warning above and returns
  // with only its mode set.
  if (cfg.mode != "gateway") return openclawRuntimeConfig{cfg.mode};
  return cfg;
}

}  // namespace kelm::daemon::task
