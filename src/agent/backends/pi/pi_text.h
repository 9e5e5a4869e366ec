#pragma once
// Tool-call markup removed from pi's streamed assistant text. Some models
// write their tool calls and tool responses as plain text ("call:" or
// "response:", a tool name and a brace-delimited argument object, sometimes
// followed by a closing control token). Markup may be split over any number
// of pieces, so every tail that could still grow into markup (or into a
// control token) is held back until it cannot, or until the stream ends.
//
// Pure functions over bytes; a buffer belongs to one run (requires external
// synchronisation).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::agent {

// Appends piece to buffer and returns what may be emitted now; buffer keeps
// the held rest.
std::string drainPiTextBuffer(std::string& buffer, std::string_view piece);

// Empties buffer and returns everything left: the emittable part, then the
// held part with its control tokens ("<|name>…", "<name|>") removed.
std::string flushPiTextBuffer(std::string& buffer);

// Splits text into the part to emit (complete markup removed) and the part
// to hold (incomplete markup from its marker on, or a tail that may still
// become a marker or a control token). Unless final, a complete markup at
// the very end whose closing token may still follow is held as well, so
// the token never arrives alone.
std::pair<std::string, std::string> drainPiSanitizedText(std::string_view text, bool final = false);

// The earliest "call:" or "response:" at or after start: its position and
// length.
std::optional<std::pair<std::size_t, std::size_t>> nextPiToolMarkupPrefix(std::string_view text, std::size_t start);

// The end of the markup whose name begins at pos (just after a marker): a
// name, then a brace-balanced object in which fenced strings (<|"|> … <|"|>)
// hide braces, then an optional "<tool_call|>". nullopt while incomplete.
std::optional<std::size_t> scanPiToolMarkupEnd(std::string_view text, std::size_t pos);

// How many leading bytes of a marker-free text may be emitted: all but a
// tail that begins a marker or is a control-token prefix.
std::size_t safePiTextEmitLen(std::string_view text);

// "<" followed only by name characters, "|" and ">", 64 bytes at most.
bool looksLikePiControlTokenPrefix(std::string_view text);

}  // namespace kelm::agent
