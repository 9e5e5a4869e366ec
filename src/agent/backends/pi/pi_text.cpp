/*
 * Cuts tool-call markup out of text that arrives in pieces. Each piece joins the caller's buffer,
 * which is then scanned from its start: find a marker, find the end of its object, skip both,
 * repeat. What cannot be judged yet goes back into the buffer and is scanned again with the next
 * piece. The stream must end with a flush, or the held tail is lost.
 */
#include "agent/backends/pi/pi_text.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

namespace kelm::agent {

namespace {

constexpr std::array<std::string_view, 2> kMarkers = {"call:", "response:"};
constexpr std::string_view kFence = "<|\"|>";
constexpr std::string_view kClosingToken = "<tool_call|>";
constexpr std::size_t kControlTokenPrefixMax = 64;

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

const RE2& controlTokens() {
  // The first form also takes the name characters right after ">": "<|tok>abc rest" leaves "
  // rest".
  static const RE2* re = new RE2(R"(<\|[A-Za-z0-9_-]+>[A-Za-z0-9_-]*|<[A-Za-z0-9_-]+\|>)");
  return *re;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> nextPiToolMarkupPrefix(std::string_view text, std::size_t start) {
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (auto marker : kMarkers) {
    const std::size_t at = text.find(marker, start);
    if (at != std::string_view::npos && (!best || at < best->first)) best = {{at, marker.size()}};
  }
  return best;
}

std::optional<std::size_t> scanPiToolMarkupEnd(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && isNameChar(text[i])) ++i;
  // A name that ends the text and a name followed by something other than "{" give the same
  // nullopt, so "call: now" stays held until the flush.
  if (i == pos || i >= text.size() || text[i] != '{') return std::nullopt;
  int depth = 0;
  bool inString = false;
  while (i < text.size()) {
    // Tested before the braces, so that a brace inside a fenced string never changes depth.
    if (text.substr(i, kFence.size()) == kFence) {
      inString = !inString;
      i += kFence.size();
      continue;
    }
    if (!inString) {
      if (text[i] == '{') {
        ++depth;
      } else if (text[i] == '}' && --depth == 0) {
        std::size_t end = i + 1;
        if (text.substr(end, kClosingToken.size()) == kClosingToken) end += kClosingToken.size();
        return end;
      }
    }
    ++i;
  }
  return std::nullopt;
}

bool looksLikePiControlTokenPrefix(std::string_view text) {
  if (text.empty() || text.front() != '<' || text.size() > kControlTokenPrefixMax) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return isNameChar(c) || c == '|' || c == '>'; });
}

std::size_t safePiTextEmitLen(std::string_view text) {
  std::size_t held = 0;
  for (auto marker : kMarkers) {
    // Starts one short of the whole marker, which the caller has already ruled out. Stopping at
    // held keeps the longest match: "abc respon" holds 6 bytes and emits 4.
    for (std::size_t j = std::min(marker.size() - 1, text.size()); j > held; --j) {
      if (text.ends_with(marker.substr(0, j))) {
        held = j;
        break;
      }
    }
  }
  const std::size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && looksLikePiControlTokenPrefix(text.substr(lt))) {
    held = std::max(held, text.size() - lt);
  }
  return text.size() - held;
}

std::pair<std::string, std::string> drainPiSanitizedText(std::string_view text, bool final) {
  std::string emit;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto marker = nextPiToolMarkupPrefix(text, pos);
    if (!marker) {
      std::string_view rest = text.substr(pos);
      const std::size_t n = safePiTextEmitLen(rest);
      emit.append(rest.substr(0, n));
      return {emit, std::string(rest.substr(n))};
    }
    emit.append(text.substr(pos, marker->first - pos));
    auto end = scanPiToolMarkupEnd(text, marker->first + marker->second);
    // The text before the marker is already in emit, so the hold must begin at the marker itself.
    if (!end) return {emit, std::string(text.substr(marker->first))};
    // A markup that ends where the text ends may still get its closing
    // token from the next piece: hold it whole, or the token would arrive
    // on its own and be emitted as text.
    const std::string_view after = text.substr(*end);
    // An empty rest counts as a prefix too: "call:t{}" at the end of a piece is held.
    if (!final && after.size() < kClosingToken.size() && kClosingToken.starts_with(after) &&
        !text.substr(marker->first, *end - marker->first).ends_with(kClosingToken)) {
      return {emit, std::string(text.substr(marker->first))};
    }
    pos = *end;
  }
  return {emit, {}};
}

std::string drainPiTextBuffer(std::string& buffer, std::string_view piece) {
  buffer.append(piece);
  auto [emit, hold] = drainPiSanitizedText(buffer);
  buffer = std::move(hold);
  return emit;
}

std::string flushPiTextBuffer(std::string& buffer) {
  std::string all = std::exchange(buffer, {});
  auto [emit, hold] = drainPiSanitizedText(all, /*final=*/true);
  // Only the held part is cleaned; control tokens in emit stay.
  RE2::GlobalReplace(&hold, controlTokens(), "");
  return emit + hold;
}

}  // namespace kelm::agent
