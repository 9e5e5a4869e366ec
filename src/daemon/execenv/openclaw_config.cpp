/*
 * Builds timeout errors that answer to two causes, turns a gateway pin into its wire and masked
 * forms, and finds the discovery cache directory. One field table serves the wire reader and
 * writer, and the masked JSON passes through it too, after the token has been replaced.
 */
#include "daemon/execenv/openclaw_config.h"

#include <tuple>

#include "base/gofmt.h"
#include "cli/config.h"
#include "daemon/wire_codec.h"

namespace kelm::daemon::execenv {

namespace {

using wire::F;

// A key renamed here changes for AppendJSON, ReadJSON and MarshalJSON together, so both ends of
// the wire must agree on it.
const auto kGatewayPinFields =
    std::make_tuple(F("host", &OpenclawGatewayPin::Host, true), F("port", &OpenclawGatewayPin::Port, true),
                    F("token", &OpenclawGatewayPin::Token, true), F("tls", &OpenclawGatewayPin::TLS, true));

}  // namespace

// Built on the first call, which the language makes thread-safe; later calls return the same
// object.
const Error& ErrOpenclawCLITimeout() {
  static const Error err = Error::New("openclaw cli timeout");
  return err;
}

std::vector<Error> openclawCLITimeoutError::Unwrap() const {
  // An absent cause is left out, so the list holds no empty error.
  if (!cause_) return {ErrOpenclawCLITimeout()};
  return {cause_, ErrOpenclawCLITimeout()};
}

Error newOpenclawCLITimeoutError(std::string msg, Error cause) {
  return Error(std::make_shared<openclawCLITimeoutError>(std::move(msg), std::move(cause)));
}

// Masks a copy, because AppendJSON writes the token as it stands. A token "abc" becomes "***",
// while an empty one stays empty and still reads as unset.
std::string OpenclawGatewayPin::MarshalJSON() const {
  OpenclawGatewayPin shown = *this;
  if (!shown.Token.empty()) shown.Token = "***";
  std::string out;
  AppendJSON(out, shown);
  return out;
}

std::string OpenclawGatewayPin::String() const {
  return fmt::format("OpenclawGatewayPin{{Host:{} Port:{} Token:{} TLS:{}}}", Quote(Host), Port,
                     Token.empty() ? "" : "***", TLS ? "true" : "false");
}

void AppendJSON(std::string& out, const OpenclawGatewayPin& v) { wire::AppendRecord(out, v, kGatewayPinFields); }
Status ReadJSON(JSONReader& r, OpenclawGatewayPin& v) {
  return wire::ReadRecord(r, v, kGatewayPinFields, "OpenclawGatewayPin");
}

std::string openclawProfileCacheDir(std::string_view profile, const Logger& logger) {
  auto dir = cli::ProfileDir(std::string(profile));
  // The caller gets no error for this; the reason goes to the warning alone.
  if (!dir) {
    logger.Warn("execenv: openclaw discovery cache disabled; could not resolve profile dir",
                {{"profile", profile}, {"error", dir.error()}});
    return "";
  }
  return *dir;
}

Result<OpenclawConfigResult> prepareOpenclawConfig(const std::string& /*root*/, const std::string& /*workDir*/,
                                                   const std::string& /*bin*/,
                                                   const std::map<std::string, std::string>* /*envOverrides*/,
                                                   std::chrono::milliseconds /*cliTimeout*/,
                                                   const std::string& /*cacheDir*/, std::string_view /*mcpConfig*/,
                                                   const OpenclawGatewayPin& /*pin*/, const Logger& /*logger*/) {
  return Fail(Errorf("openclaw per-task configuration is not available in this build"));
}

}  // namespace kelm::daemon::execenv
