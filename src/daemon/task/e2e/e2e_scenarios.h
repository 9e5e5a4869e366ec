#pragma once
// The pieces the end-to-end task tests share: the fake ACP agent's protocol
// steps and an issue task as the server hands it out.

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::daemon::e2e {

// The agent's answer to "initialize".
inline nlohmann::json acpInitialize() {
  return {{"expect", "initialize"},
          {"result", {{"protocolVersion", 1}, {"agentCapabilities", nlohmann::json::object()}}}};
}

// A step that sends one session update of session.
inline nlohmann::json acpUpdate(const std::string& session, const nlohmann::json& update) {
  return {{"send",
           {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", {{"sessionId", session}, {"update", update}}}}}};
}

// A step that sends a piece of the agent's answer text.
inline nlohmann::json acpTextChunk(const std::string& session, const std::string& text) {
  return acpUpdate(session, {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// An issue task for the "hermes" runtime of workspace "ws-1" ("acme"),
// assigned to agent "Builder", without skills.
inline nlohmann::json issueTask(const std::string& id, const std::string& identifier, const std::string& token) {
  return {{"id", id},
          {"agent_id", "agent-1"},
          {"runtime_id", "rt-hermes"},
          {"issue_id", "issue-1"},
          {"workspace_id", "ws-1"},
          {"workspace_slug", "acme"},
          {"issue_identifier", identifier},
          {"agent", {{"id", "agent-1"}, {"name", "Builder"}}},
          {"auth_token", token}};
}

}  // namespace kelm::daemon::e2e
