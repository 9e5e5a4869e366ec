#pragma once
// The version-1 frame protocol of the DAZ runtime: the commands kelm writes
// to the runtime's standard input ("execute", "cancel") and the frames it
// reads back, applied to one run's state. Everything here is a pure function
// of its input, except handleDazFrame, which offers messages to the run's
// queue; one run's state belongs to its run worker alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "agent/model_catalog.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// The model a run asks for: "<provider>/<id>" as the runtime advertises it.
struct dazModelSelection {
  std::string Provider;
  std::string ID;
  std::string ReasoningEffort;  // never filled by the backend; left out when empty
};

// One MCP server as the runtime takes it. Empty members are left out.
struct dazMCPServer {
  std::string Name;
  std::string Transport;  // "stdio" or "streamable-http"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Cwd;
  std::string URL;
  std::map<std::string, std::string> Headers;
  int64_t ToolCallTimeoutMS = 0;
};

struct dazExecuteCommand {
  std::string RequestID;
  std::string Cwd;  // written also when empty
  std::string Prompt;
  std::string ResumeSessionID;
  std::optional<dazModelSelection> Model;
  std::string ReasoningEffort;
  std::vector<dazMCPServer> MCPServers;  // always written, [] when empty
};

// One line of the "execute" command, newline included, keys in the order the
// runtime documents.
std::string encodeDazExecute(const dazExecuteCommand& cmd);
// One line of the "cancel" command for requestID, newline included.
std::string encodeDazCancel(std::string_view requestID);

// The model text of the run's options. An empty (or blank) text gives no
// selection. Fails with "daz model must use the provider/model ID advertised
// by DAZ" without a "/" between two non-empty parts; "decode dsh model
// provider: …" / "decode dsh model ID: …" on a bad percent escape; "daz model
// provider is empty" / "daz model ID is empty" when a decoded part is blank.
// The decoded parts are kept as decoded (not trimmed).
kelm::Result<std::optional<dazModelSelection>> parseDazModelID(std::string_view model);

// The task's MCP configuration ({"mcpServers": {...}}) as the runtime's
// server list, in name order: entries with a command become stdio servers,
// entries with a URL streamable-http servers. Fails with the conversion error
// of buildACPMcpServers, or with "daz MCP server %q uses SSE, but the DAZ
// runtime supports stdio and streamable HTTP only" for an SSE entry: the
// runtime cannot reach one, and a run without the task's tools is worse than
// no run. Other entries are skipped with a warning on log (when given).
kelm::Result<std::vector<dazMCPServer>> buildDazMCPServers(std::string_view raw, const Logger* log);

struct dazWireError {
  std::string Code;
  std::string Message;
};

// One frame read from the runtime; absent members keep their zero values.
struct dazFrame {
  int64_t Version = 0;
  std::string Type;
  std::string Runtime;
  int64_t ProtocolVersion = 0;
  std::string RequestID;
  std::string SessionID;
  bool Resumed = false;
  std::string Content;
  std::string CallID;
  std::string Name;
  std::string Arguments;
  std::string Output;
  bool IsError = false;
  std::string Provider;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  std::string Status;
  std::string StopReason;
  bool ResumeRejected = false;
  std::optional<dazWireError> Error;
  std::string Code;
  std::string Message;
};

// Decodes one trimmed line with the lenient record rules; nullopt when the
// line is not a JSON object or a member has the wrong JSON type.
std::optional<dazFrame> decodeDazFrame(std::string_view line);

// The models of one listing line: a "models" frame of version 1; nullopt
// for any other line.
std::optional<std::vector<Model>> decodeDazModelsFrame(std::string_view line);

// What the run worker learns from the frames of one run.
struct dazRunState {
  bool ready = false;
  std::string sessionID;
  std::string protocolError;
  int64_t frames = 0;
  int64_t invalidFrames = 0;
  std::map<std::string, TokenUsage> usage;
  std::optional<::kelm::agent::Result> result;
};

// Applies one decoded frame of the run whose request id is requestID. A
// frame of another version is never applied (it leaves "daz returned
// unsupported protocol version %d" for a run that ends without a result); a
// frame naming another request id is dropped, one naming none is applied.
// Messages are offered to messages without waiting.
void handleDazFrame(std::string_view requestID, Chan<Message>& messages, dazRunState& state, const dazFrame& frame);

}  // namespace kelm::agent
