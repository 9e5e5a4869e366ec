/*
 * Decodes one JSON object into optionals owned by the caller, in a single pass over the text. For
 * each member, DecodeJSONRecord looks up the field, peeks at the value's kind and dispatches on
 * the field's variant, either to store the value or to clear the field on null. All steps share
 * one reader, so every path that goes on must consume exactly one value before the next member is
 * requested. An error returns at once, and fields set by earlier members keep their values.
 */
#include "base/json_record.h"

#include <charconv>

#include "base/json_reader.h"

namespace kelm {

namespace {

using Kind = JSONReader::Kind;

// The field a member goes to: the exact name, else one equal ignoring case.
const JSONRecordField* findField(std::initializer_list<JSONRecordField> fields, std::string_view key) {
  // The exact pass covers the whole list first. With "ID" and "id" declared in that order, key
  // "id" reaches the second; a single combined pass would stop at the first.
  for (const auto& f : fields) {
    // The pointer stays valid after return because copies of an initializer_list share the
    // caller's array.
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (JSONNameEqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// A string element or value; null reads as "".
Status readString(JSONReader& r, std::string& out, const std::string& field) {
  auto k = r.Peek();
  if (!k) return Fail(k.error());
  if (*k == Kind::kNull) {
    // Peek leaves the null unread, so it must be consumed here before the caller asks for the next
    // element or member.
    r.TryNull();
    out.clear();
    return {};
  }
  if (*k != Kind::kString) return Fail(JSONReader::Mismatch(*k, field, "string"));
  return r.String(out);
}

// Has one overload for each alternative of the field variant. The typed overloads compare the
// peeked kind before consuming anything, and assign the output only once the whole value is read,
// so a failure leaves its earlier content in place.
struct fieldReader {
  JSONReader& r;
  std::string field;  // "record.key" for messages
  Kind kind;

  Status operator()(std::optional<std::string>* out) {
    if (kind != Kind::kString) return Fail(JSONReader::Mismatch(kind, field, "string"));
    std::string v;
    if (auto st = r.String(v); !st) return st;
    *out = std::move(v);
    return {};
  }
  Status operator()(std::optional<bool>* out) {
    if (kind != Kind::kBool) return Fail(JSONReader::Mismatch(kind, field, "bool"));
    bool v = false;
    if (auto st = r.Bool(v); !st) return st;
    *out = v;
    return {};
  }
  Status operator()(std::optional<int64_t>* out) {
    if (kind != Kind::kNumber) return Fail(JSONReader::Mismatch(kind, field, "int64"));
    auto raw = r.Raw();
    if (!raw) return Fail(raw.error());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
    // Both checks are needed: "1.5" parses as 1 but stops at the dot, while 9223372036854775808 is
    // consumed whole and reports out of range.
    if (ec != std::errc() || p != raw->data() + raw->size()) {
      return Fail(Errorf("json: cannot unmarshal number {} into Go struct field {} of type int64", *raw, field));
    }
    *out = v;
    return {};
  }
  Status operator()(std::optional<std::vector<std::string>>* out) {
    if (kind != Kind::kArray) return Fail(JSONReader::Mismatch(kind, field, "[]string"));
    if (auto st = r.ArrayBegin(); !st) return st;
    std::vector<std::string> v;
    for (;;) {
      auto more = r.NextElement();
      if (!more) return Fail(more.error());
      if (!*more) break;
      std::string s;
      if (auto st = readString(r, s, field); !st) return st;
      v.push_back(std::move(s));
    }
    *out = std::move(v);
    return {};
  }
  Status operator()(std::optional<std::map<std::string, std::string>>* out) {
    if (kind != Kind::kObject) return Fail(JSONReader::Mismatch(kind, field, "map[string]string"));
    if (auto st = r.ObjectBegin(); !st) return st;
    std::map<std::string, std::string> v;
    for (;;) {
      std::string_view key;
      auto more = r.NextMember(key);
      if (!more) return Fail(more.error());
      if (!*more) break;
      // Copied before the value is read, so the map key doesn't rely on the view surviving further
      // reads.
      std::string name(key);
      std::string s;
      if (auto st = readString(r, s, field); !st) return st;
      // Assignment through the index lets a repeated name replace the earlier value, which emplace
      // would keep.
      v[std::move(name)] = std::move(s);
    }
    *out = std::move(v);
    return {};
  }
  // Takes any kind, so a null is stored as the text "null" and the field counts as present.
  Status operator()(JSONRawField raw) {
    auto text = r.Raw();
    if (!text) return Fail(text.error());
    *raw.out = std::string(*text);
    return {};
  }
};

// Leaves a field absent, as null does to a Go pointer.
struct fieldReset {
  void operator()(std::optional<std::string>* out) { out->reset(); }
  void operator()(std::optional<bool>* out) { out->reset(); }
  void operator()(std::optional<int64_t>* out) { out->reset(); }
  void operator()(std::optional<std::vector<std::string>>* out) { out->reset(); }
  void operator()(std::optional<std::map<std::string, std::string>>* out) { out->reset(); }
  // Required for std::visit to compile, though the null branch excludes raw fields before
  // visiting.
  void operator()(JSONRawField raw) { raw.out->reset(); }
};

}  // namespace

Status DecodeJSONRecord(std::string_view text, std::string_view record,
                        std::initializer_list<JSONRecordField> fields, bool strict) {
  JSONReader r(text);
  auto k = r.Peek();
  if (!k) return Fail(k.error());
  // Returns before any field is touched, so the optionals keep what they held on entry.
  if (*k == Kind::kNull) return {};
  if (*k != Kind::kObject) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JSONReader::KindName(*k), record));
  }
  if (auto st = r.ObjectBegin(); !st) return st;
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    const JSONRecordField* f = findField(fields, key);
    if (!f) {
      if (strict) return Fail(Errorf("json: unknown field \"{}\"", key));
      // Steps over the unknown value, however nested, and still fails if it is malformed.
      if (auto raw = r.Raw(); !raw) return Fail(raw.error());
      continue;
    }
    auto kind = r.Peek();
    if (!kind) return Fail(kind.error());
    // A raw field keeps null as written; every other field is left absent.
    if (*kind == Kind::kNull && !std::holds_alternative<JSONRawField>(f->out)) {
      r.TryNull();
      // Clears a value set by an earlier duplicate: after "a":1,"a":null the field is absent.
      std::visit(fieldReset{}, f->out);
      continue;
    }
    // Uses the declared spelling, so a bad "NAME" member is reported as "rec.name".
    std::string name = std::string(record) + "." + std::string(f->key);
    if (auto st = std::visit(fieldReader{r, std::move(name), *kind}, f->out); !st) return st;
  }
  // Finish is not called, so text after the closing brace is never examined.
  return {};
}

}  // namespace kelm
