#pragma once
// The machinery behind the daemon's wire records: each record lists its
// members once (name, field, omitted-when-empty) and both directions follow
// that list.
//
// Writing: members in listed order, Go's escaping (base/json.h), an
// omit-empty member left out when it is empty text, 0, false, an empty list
// or map, an absent record or empty raw JSON. Lists are written as [] when
// empty and not omitted (the server reads both forms alike).
// Reading: member names match exactly first, else without regard to ASCII
// case; a later duplicate wins; null leaves the field as it was (records are
// read into fresh values, so it stays zero); unknown members are skipped;
// raw JSON members keep the exact bytes sent. A wrong type fails with Go's
// "json: cannot unmarshal <kind> into Go struct field <Record>.<member> of
// type <type>".
//
// Only record .cpp files and the API client include this header.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "daemon/api/wire_record.h"

namespace kelm::daemon::wire {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*ptr;
  bool omitEmpty;
};

template <class R, class T>
constexpr Field<R, T> F(std::string_view name, T R::*ptr, bool omitEmpty = false) {
  return {name, ptr, omitEmpty};
}

// ---- emptiness ----
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(const RawJSON& v) { return v.text.empty(); }
inline bool IsEmpty(const nlohmann::json& v) { return v.is_null() || (v.is_object() && v.empty()); }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class K, class V>
bool IsEmpty(const std::map<K, V>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }

// ---- writing ----
inline void Append(std::string& out, const std::string& v) { AppendJSONString(out, v); }
inline void Append(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void Append(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
inline void Append(std::string& out, const RawJSON& v) { out += v.text.empty() ? std::string_view("null") : std::string_view(v.text); }
inline void Append(std::string& out, const nlohmann::json& v) { out += ToJSON(v); }
// Records: their AppendJSON, found by argument-dependent lookup.
template <class T>
  requires requires(std::string& o, const T& v) { AppendJSON(o, v); }
void Append(std::string& out, const T& v) {
  AppendJSON(out, v);
}
template <class T>
void Append(std::string& out, const std::vector<T>& v);
template <class V>
void Append(std::string& out, const std::map<std::string, V>& v);
template <class T>
void Append(std::string& out, const std::optional<T>& v);

template <class T>
void Append(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    Append(out, v[i]);
  }
  out.push_back(']');
}
template <class V>
void Append(std::string& out, const std::map<std::string, V>& v) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, x] : v) {  // std::map: sorted by bytes, as Go sorts map keys
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
    Append(out, x);
  }
  out.push_back('}');
}
template <class T>
void Append(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return;
  }
  Append(out, *v);
}

template <class R, class Tuple>
void AppendRecord(std::string& out, const R& rec, const Tuple& fields) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& v = rec.*(fd.ptr);
          if (fd.omitEmpty && IsEmpty(v)) return;
          if (!first) out.push_back(',');
          first = false;
          AppendJSONString(out, fd.name);
          out.push_back(':');
          Append(out, v);
        };
        (one(f), ...);
      },
      fields);
  out.push_back('}');
}

// ---- reading ----
// Each Read consumes one value; null has already been taken by the caller.
inline Status Read(JSONReader& r, std::string& v) { return r.String(v); }
inline Status Read(JSONReader& r, bool& v) { return r.Bool(v); }
inline Status Read(JSONReader& r, int64_t& v) { return r.Int64(v); }
inline Status Read(JSONReader& r, RawJSON& v) {
  auto raw = r.Raw();
  if (!raw) return Fail(raw.error());
  v.text.assign(*raw);
  return {};
}
inline Status Read(JSONReader& r, nlohmann::json& v) {
  auto raw = r.Raw();
  if (!raw) return Fail(raw.error());
  v = nlohmann::json::parse(*raw, nullptr, false);
  if (v.is_discarded()) return Fail(Errorf("json: invalid value"));
  return {};
}
template <class T>
  requires requires(JSONReader& r, T& v) { ReadJSON(r, v); }
Status Read(JSONReader& r, T& v) {
  return ReadJSON(r, v);
}
template <class T>
Status Read(JSONReader& r, std::vector<T>& v);
template <class V>
Status Read(JSONReader& r, std::map<std::string, V>& v);
template <class T>
Status Read(JSONReader& r, std::optional<T>& v);

// A value that may be null: null leaves v untouched, as Go's decoder does
// for texts, numbers and flags (and resets lists, maps and records).
template <class T>
Status ReadNullable(JSONReader& r, T& v) {
  if constexpr (std::is_same_v<T, RawJSON>) return Read(r, v);  // keeps "null" as sent
  if (r.TryNull()) {
    if constexpr (requires { v.clear(); } && !std::is_same_v<T, std::string>) v.clear();
    if constexpr (requires { v.reset(); }) v.reset();
    return {};
  }
  return Read(r, v);
}

template <class T>
Status Read(JSONReader& r, std::vector<T>& v) {
  if (auto st = r.ArrayBegin(); !st) return st;
  v.clear();
  while (true) {
    auto more = r.NextElement();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    v.emplace_back();
    if (auto st = ReadNullable(r, v.back()); !st) return st;
  }
}
template <class V>
Status Read(JSONReader& r, std::map<std::string, V>& v) {
  if (auto st = r.ObjectBegin(); !st) return st;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    V& slot = v[std::string(key)];
    if (auto st = ReadNullable(r, slot); !st) return st;
  }
}
template <class T>
Status Read(JSONReader& r, std::optional<T>& v) {
  if (!v) v.emplace();
  return Read(r, *v);
}

template <class T>
constexpr std::string_view GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else return "record";
}

// Reads one record's members into rec. recordName names it in errors.
template <class R, class Tuple>
Status ReadRecord(JSONReader& r, R& rec, const Tuple& fields, std::string_view recordName) {
  if (auto k = r.Peek(); !k) {
    return Fail(k.error());
  } else if (*k != JSONReader::Kind::kObject) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type daemon.{}", JSONReader::KindName(*k), recordName));
  }
  if (auto st = r.ObjectBegin(); !st) return st;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    Status st;
    bool matched = false;
    auto tryField = [&](const auto& fd, bool exact) {
      if (matched) return;
      if (exact ? key != fd.name : !JSONNameEqualFold(key, fd.name)) return;
      matched = true;
      using T = std::remove_cvref_t<decltype(rec.*(fd.ptr))>;
      auto& slot = rec.*(fd.ptr);
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
        auto k = r.Peek();
        if (!k) {
          st = Fail(k.error());
          return;
        }
        bool ok = *k == JSONReader::Kind::kNull ||
                  (std::is_same_v<T, std::string> && *k == JSONReader::Kind::kString) ||
                  (std::is_same_v<T, bool> && *k == JSONReader::Kind::kBool) ||
                  (std::is_same_v<T, int64_t> && *k == JSONReader::Kind::kNumber);
        if (!ok) {
          st = Fail(JSONReader::Mismatch(*k, fmt::format("{}.{}", recordName, fd.name), GoTypeName<T>()));
          return;
        }
      }
      st = ReadNullable(r, slot);
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    if (!matched) std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (!matched) {
      auto raw = r.Raw();
      if (!raw) return Fail(raw.error());
      continue;
    }
    if (!st) return st;
  }
}

// A whole document holding one value of T.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  JSONReader r(text);
  if (auto k = r.Peek(); !k) return Fail(k.error());
  if (auto st = ReadNullable(r, out); !st) return st;
  return r.Finish();
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace kelm::daemon::wire

