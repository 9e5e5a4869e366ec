/*
 * Defines typed command-line flags, parses an argument list into them and formats their help
 * listing. A definer such as String wraps the default in a FlagValue subclass, takes a pointer to
 * the stored value and passes the object through add and AddShared into three indexes: definition
 * order, name and shorthand. Parse walks the arguments and hands flags to parseLong or parseShort,
 * which work out the value text and finish in setFlag, where the value is stored and the flag
 * marked changed. Flags are held by shared pointer, so sets that share one see the same value.
 * Define flags before calling Parse, because an unknown name ends it with an error.
 */
#include "cli/input/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace kelm::cli {

namespace {

// Splits one occurrence of a list flag on commas; a field may be wrapped in
// double quotes to hold commas ("a,\"b,c\"" gives a and b,c; "" inside quotes
// is one quote).
Result<std::vector<std::string>> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text gives an empty list rather than one empty field, so "--x=" on a comma-split list
  // flag replaces its default with nothing.
  if (s.empty()) return out;
  std::string cur;
  size_t i = 0;
  while (true) {
    cur.clear();
    // A quote opens a quoted field only as the field's first character; a"b is taken literally by
    // the unquoted branch.
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // A doubled quote must be tested before the closing one, otherwise "a""b" would end
          // after a instead of giving a"b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        cur += s[i++];
      }
      if (!closed) return Fail(Errorf("extraneous or missing \" in quoted-field"));
      // After the closing quote only a comma or the end of the text may follow, so "a"b is
      // refused.
      if (i < s.size() && s[i] != ',') return Fail(Errorf("extraneous or missing \" in quoted-field"));
    } else {
      while (i < s.size() && s[i] != ',') cur += s[i++];
    }
    out.push_back(cur);
    if (i >= s.size()) break;
    ++i;  // the comma
    // A comma at the very end still opens one more field: "a," gives a and an empty string.
    // Without this check that last field would have to come from another pass of the loop.
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Writes a list back in the form splitCSV reads, for the help text. A field is quoted when it
// holds a comma, quote or line break or starts with a space, and inner quotes are doubled: the
// fields a and b,c become a,"b,c". An empty field adds nothing between its commas.
std::string joinCSV(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    const std::string& f = v[i];
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && f[0] == ' ');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Takes the text as it is, the empty string included, so Set cannot fail here.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  Error Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  Error Set(std::string_view text) override {
    auto b = ParseBoolText(text);
    // This tests whether parsing failed, not whether the flag is false; the parsed bool is read
    // with *b below. On failure the old value stays.
    if (!b) return b.error();
    v_ = *b;
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

// A 64-bit integer flag. Both parse errors return before the assignment, so refused text leaves
// the previous value in place.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  Error Set(std::string_view text) override {
    ParsedInt p = ParseIntBase0(text);
    if (p.err == IntParseError::Syntax) return Errorf("parsing {}: invalid syntax", Quote(std::string(text)));
    if (p.err == IntParseError::Range) return Errorf("parsing {}: value out of range", Quote(std::string(text)));
    v_ = p.value;
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string Type() const override { return "int"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class Float64Value : public FlagValue {
 public:
  explicit Float64Value(double def) : v_(def) {}
  Error Set(std::string_view text) override {
    auto v = ParseFloat64(text);
    if (!v) {
      // The parser's own prefix adds nothing to the flag message around it.
      std::string msg = v.error().Message();
      constexpr std::string_view prefix = "strconv.ParseFloat: ";
      if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
      // The message goes in as an argument, not as the format string, so braces in the user's text
      // are not read as placeholders.
      return Errorf("{}", msg);
    }
    v_ = *v;
    return {};
  }
  std::string String() const override { return FormatFloatG(v_); }
  std::string Type() const override { return "float64"; }
  double* ptr() { return &v_; }

 private:
  double v_;
};

class Int32Value : public FlagValue {
 public:
  explicit Int32Value(int32_t def) : v_(def) {}
  Error Set(std::string_view text) override {
    ParsedInt p = ParseIntBase0(text);
    if (p.err == IntParseError::Syntax) return Errorf("parsing {}: invalid syntax", Quote(std::string(text)));
    // The parser works in 64 bits, so a number can parse well and still not fit: 2147483648 is one
    // above INT32_MAX and gets the same error as a 64-bit overflow. The check must precede the
    // narrowing cast below.
    if (p.err == IntParseError::Range || p.value < INT32_MIN || p.value > INT32_MAX) {
      return Errorf("parsing {}: value out of range", Quote(std::string(text)));
    }
    v_ = static_cast<int32_t>(p.value);
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string Type() const override { return "int32"; }
  int32_t* ptr() { return &v_; }

 private:
  int32_t v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds def) : v_(def) {}
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return d.error();
    v_ = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(v_); }
  std::string Type() const override { return "duration"; }
  std::chrono::nanoseconds* ptr() { return &v_; }

 private:
  std::chrono::nanoseconds v_;
};

// A repeatable list: the first occurrence replaces the default, later ones
// append.
class ListValue : public FlagValue {
 public:
  // With split set, an occurrence may add several items or none; without it, an occurrence adds
  // exactly one, commas and quotes untouched.
  ListValue(std::vector<std::string> def, bool split) : v_(std::move(def)), split_(split) {}
  Error Set(std::string_view text) override {
    std::vector<std::string> items;
    if (split_) {
      auto r = splitCSV(text);
      // A malformed occurrence returns before v_ and changed_ are touched, so the next good one
      // still counts as the first.
      if (!r) return r.error();
      items = std::move(*r);
    } else {
      items.emplace_back(text);
    }
    // With default [x], setting "a,b" and then "c" on a splitting list gives [a,b] and then
    // [a,b,c].
    if (!changed_) {
      v_ = std::move(items);
      changed_ = true;
    } else {
      v_.insert(v_.end(), items.begin(), items.end());
    }
    return {};
  }
  std::string String() const override { return "[" + joinCSV(v_) + "]"; }
  // The two list kinds share this class, so the type word is what tells them apart in the typed
  // getters and the help listing.
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }
  std::vector<std::string>* ptr() { return &v_; }

 private:
  std::vector<std::string> v_;
  bool split_;
  // Kept apart from Flag::changed, which lives outside this object and is set by setFlag only
  // after Set has returned.
  bool changed_ = false;
};

// Decides whether the help listing leaves out "(default ...)". It compares the text saved at
// definition time, so values parsed later don't alter the answer. The type matters: "0" is zero
// for an int but a real default for a string. Type words not listed here, as a caller-made value
// may have, fall through to the looser test at the end.
bool defaultIsZero(const Flag& f) {
  const std::string& d = f.def_value;
  std::string t = f.value->Type();
  if (t == "bool") return d == "false";
  if (t == "string") return d.empty();
  if (t == "int" || t == "int32" || t == "float64") return d == "0";
  if (t == "stringSlice" || t == "stringArray") return d == "[]";
  if (t == "duration") return d == "0s";
  return d.empty() || d == "0" || d == "false" || d == "[]" || d == "<nil>";
}

// The value word shown after the flag name: a `backquoted` word of the usage
// text names it (and loses its quotes), else the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  std::string usage = f.usage;
  size_t a = usage.find('`');
  if (a != std::string::npos) {
    // Both quotes are needed: "write to `file` now" gives the name file and the usage "write to
    // file now", while a lone backquote stays in the text.
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  std::string t = f.value->Type();
  // The empty name makes the listing show a switch without a value word.
  if (t == "bool") return {"", usage};
  if (t == "stringSlice") return {"strings", usage};
  return {t, usage};
}

}  // namespace

// Matches a fixed set of spellings exactly, so "yes" or "tRUE" is an error. The Result wrapper
// keeps a parsed false distinct from a failure.
Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Errorf("parsing {}: invalid syntax", Quote(s)));
}

Flag& FlagSet::add(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
                   std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // The default is recorded as text here, before anything is parsed and before the value is moved
  // into the flag below, after which this pointer is null.
  f->def_value = value->String();
  // A switch given bare means true. A non-empty no_opt_def_val also stops the parser from taking
  // the next argument as the value.
  if (value->Type() == "bool") f->no_opt_def_val = "true";
  f->value = std::move(value);
  AddShared(f);
  return *f;
}

void FlagSet::AddShared(const std::shared_ptr<Flag>& f) {
  // A later definition of the same name replaces nothing: the first one wins,
  // so a command's own flag shadows an inherited one.
  if (by_name_.contains(f->name)) return;
  order_.push_back(f);
  by_name_.emplace(f->name, f);
  // A letter that is already taken stays with its first owner; the new flag is still registered
  // and can be reached by its long name.
  if (!f->shorthand.empty() && !by_short_.contains(f->shorthand)) by_short_.emplace(f->shorthand, f);
}

std::string* FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // Taken before the move, which empties v. Moving the unique_ptr hands over ownership but leaves
  // the object at the same address. The other definers below follow the same steps.
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

int64_t* FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

double* FlagSet::Float64(std::string name, std::string shorthand, double def, std::string usage) {
  auto v = std::make_unique<Float64Value>(def);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

int32_t* FlagSet::Int32(std::string name, std::string shorthand, int32_t def, std::string usage) {
  auto v = std::make_unique<Int32Value>(def);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::string shorthand,
                                            std::chrono::nanoseconds def, std::string usage) {
  auto v = std::make_unique<DurationValue>(def);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

std::vector<std::string>* FlagSet::StringSlice(std::string name, std::string shorthand,
                                               std::vector<std::string> def, std::string usage) {
  // True selects comma splitting, which also makes the type word "stringSlice".
  auto v = std::make_unique<ListValue>(std::move(def), true);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

std::vector<std::string>* FlagSet::StringArray(std::string name, std::string shorthand,
                                               std::vector<std::string> def, std::string usage) {
  // False keeps each occurrence as one item, under the type word "stringArray".
  auto v = std::make_unique<ListValue>(std::move(def), false);
  auto* p = v->ptr();
  add(std::move(v), std::move(name), std::move(shorthand), std::move(usage));
  return p;
}

Flag& FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
                   std::string usage) {
  return add(std::move(value), std::move(name), std::move(shorthand), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::ShorthandLookup(std::string_view letter) const {
  auto it = by_short_.find(letter);
  return it == by_short_.end() ? nullptr : it->second.get();
}

// An unknown name answers false, the same as a defined flag that was not given.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

// Uses the same visibility test as FlagUsages, so false means that listing would be empty.
bool FlagSet::HasAvailableFlags() const {
  return std::any_of(order_.begin(), order_.end(),
                     [](const auto& f) { return !f->hidden && f->deprecated.empty(); });
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  // The map is ordered by name, so walking it gives sorted output with no separate sort. The
  // pointers are borrowed from the set.
  for (const auto& [name, f] : by_name_) out.push_back(f.get());
  return out;
}

// Hiding affects the help listing alone; lookup and parsing still accept the flag. The mark sits
// on the flag itself, so sets sharing it see it too.
Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("flag {} does not exist", Quote(name));
  f->hidden = true;
  return {};
}

Error FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("flag {} does not exist", Quote(name));
  // An empty message has to be refused because an empty deprecated field is how the rest of the
  // code recognises a flag that is not deprecated.
  if (message.empty()) return Errorf("deprecated message for flag {} must be set", Quote(name));
  f->deprecated = std::move(message);
  f->hidden = true;
  return {};
}

namespace {
// Finds a flag and views its value as V. The static_cast is not checked at run time, so the
// comparison of type words must come first and the word passed in must belong to V. The result
// points into the flag and does not own it.
template <class V>
Result<const V*> typed(const FlagSet& fs, std::string_view name, std::string_view type) {
  Flag* f = fs.Lookup(name);
  if (!f) return Fail(Errorf("flag accessed but not defined: {}", name));
  if (f->value->Type() != type)
    return Fail(Errorf("trying to get {} value of flag of type {}", type, f->value->Type()));
  return static_cast<const V*>(f->value.get());
}
}  // namespace

Result<std::string> FlagSet::GetString(std::string_view name) const {
  // Reads through the base class and String(), so a caller-made value whose type word is "string"
  // can be read as well. GetBool does the same.
  auto v = typed<FlagValue>(*this, name, "string");
  if (!v) return Fail(v.error());
  return (*v)->String();
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto v = typed<FlagValue>(*this, name, "bool");
  if (!v) return Fail(v.error());
  return (*v)->String() == "true";
}

Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  auto v = typed<IntValue>(*this, name, "int");
  if (!v) return Fail(v.error());
  // ptr() is not const while typed returns a const pointer, hence the cast; the value is only read
  // and returned as a copy.
  return *const_cast<IntValue*>(*v)->ptr();
}

Result<double> FlagSet::GetFloat64(std::string_view name) const {
  auto v = typed<Float64Value>(*this, name, "float64");
  if (!v) return Fail(v.error());
  return *const_cast<Float64Value*>(*v)->ptr();
}

Result<int32_t> FlagSet::GetInt32(std::string_view name) const {
  auto v = typed<Int32Value>(*this, name, "int32");
  if (!v) return Fail(v.error());
  return *const_cast<Int32Value*>(*v)->ptr();
}

Result<std::chrono::nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  auto v = typed<DurationValue>(*this, name, "duration");
  if (!v) return Fail(v.error());
  return *const_cast<DurationValue*>(*v)->ptr();
}

Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  // Both list getters cast to ListValue, but asking for the wrong kind still fails, since the type
  // words differ.
  auto v = typed<ListValue>(*this, name, "stringSlice");
  if (!v) return Fail(v.error());
  return *const_cast<ListValue*>(*v)->ptr();
}

Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view name) const {
  auto v = typed<ListValue>(*this, name, "stringArray");
  if (!v) return Fail(v.error());
  return *const_cast<ListValue*>(*v)->ptr();
}

// Takes the bare name without dashes. It shares setFlag with the parser, so the flag counts as
// changed, but the null stream means no deprecation notice is written.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -{}", name);
  return setFlag(*f, value, nullptr);
}

Error FlagSet::setFlag(Flag& f, std::string_view value, std::ostream* notices) {
  // The value is stored first, so a refused one neither marks the flag changed nor prints a
  // notice. The error names the flag with its shorthand when it has one, as in "-o, --output".
  if (Error err = f.value->Set(value)) {
    std::string flag_name = f.shorthand.empty() ? fmt::format("--{}", f.name)
                                                : fmt::format("-{}, --{}", f.shorthand, f.name);
    return Errorf("invalid argument {} for {} flag: {}", Quote(value), Quote(flag_name), err.Message());
  }
  f.changed = true;
  if (!f.deprecated.empty() && notices) *notices << "Flag --" << f.name << " has been deprecated, " << f.deprecated << "\n";
  return {};
}

// Handles one argument that starts with "--" and is longer than that; Parse guarantees both. On
// entry i already points past this argument, and it advances once more if the next one is consumed
// as the value.
Error FlagSet::parseLong(std::string_view s, std::vector<std::string>& rest, size_t& i, std::ostream* notices) {
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", s);
  std::string_view value;
  bool has_value = false;
  // The first '=' splits, so "--x=a=b" gives the value a=b. has_value is tracked separately
  // because "--x=" carries an empty value and must not take the next argument.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* f = Lookup(name);
  if (!f) return Errorf("unknown flag: --{}", name);
  // Declared outside the branch because value is only a view and needs this string alive until
  // setFlag has run.
  std::string owned;
  if (!has_value) {
    // This comes before the next argument is considered, so "--flag false" on a switch sets it to
    // true and leaves "false" as a positional argument.
    if (!f->no_opt_def_val.empty()) {
      owned = f->no_opt_def_val;
    } else if (i < rest.size()) {
      // The next argument is taken whatever it looks like, so "--n -5" passes -5 as the value.
      owned = rest[i++];
    } else {
      return Errorf("flag needs an argument: {}", s);
    }
    value = owned;
  }
  return setFlag(*f, value, notices);
}

// Walks a cluster one letter at a time until a letter takes the remainder as its value. With a
// switch v and a string flag o, "-vofile" sets v to true, leaves "ofile", then sets o to "file".
// Letters applied before an error keep their new values.
Error FlagSet::parseShort(std::string_view s, std::vector<std::string>& rest, size_t& i, std::ostream* notices) {
  std::string_view shorts = s.substr(1);
  while (!shorts.empty()) {
    std::string_view letter = shorts.substr(0, 1);
    Flag* f = ShorthandLookup(letter);
    if (!f) return Errorf("unknown shorthand flag: '{}' in -{}", letter, shorts);
    std::string value;
    std::string_view next = shorts.substr(1);
    // "-o=x" drops the '=' and gives x. The size test asks for at least one character after it, so
    // "-o=" on a flag that needs a value falls through and gives "=".
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = std::string(shorts.substr(2));
      next = {};
    } else if (!f->no_opt_def_val.empty()) {
      value = f->no_opt_def_val;
    } else if (shorts.size() > 1) {
      value = std::string(shorts.substr(1));
      next = {};
    } else if (i < rest.size()) {
      value = rest[i++];
    } else {
      return Errorf("flag needs an argument: '{}' in -{}", letter, shorts);
    }
    if (Error err = setFlag(*f, value, notices)) return err;
    shorts = next;
  }
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& in, std::ostream* notices) {
  std::vector<std::string> args = in;
  // Positional results start afresh on each call, but flag values, changed marks and list contents
  // carry over from earlier parsing.
  args_.clear();
  args_len_at_dash_ = -1;
  size_t i = 0;
  while (i < args.size()) {
    std::string s = args[i++];
    // An empty argument and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(std::move(s));
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Recorded before the rest is appended: for "a -- b" the count is 1 while the positional
        // arguments are a and b.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      // The first error stops parsing, and flags handled before it stay set.
      if (Error err = parseLong(s, args, i, notices)) return err;
    } else {
      if (Error err = parseShort(s, args, i, notices)) return err;
    }
  }
  return {};
}

// Works in two passes, since the usage column depends on the longest left part, which is known
// only after all visible flags have been built.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string left;
    std::string right;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (Flag* f : Sorted()) {
    if (f->hidden || !f->deprecated.empty()) continue;
    // The six leading spaces take the width of "  -o, ", so long names line up with or without a
    // shorthand.
    std::string left = f->shorthand.empty() ? fmt::format("      --{}", f->name)
                                            : fmt::format("  -{}, --{}", f->shorthand, f->name);
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    if (!f->no_opt_def_val.empty()) {
      std::string t = f->value->Type();
      if (t == "string") {
        left += fmt::format("[=\"{}\"]", f->no_opt_def_val);
      } else if (t == "bool") {
        // A switch's usual "true" is left out; a different implied value is shown in brackets.
        if (f->no_opt_def_val != "true") left += fmt::format("[={}]", f->no_opt_def_val);
      } else {
        left += fmt::format("[={}]", f->no_opt_def_val);
      }
    }
    maxlen = std::max(maxlen, left.size());
    if (!defaultIsZero(*f)) {
      if (f->value->Type() == "string") {
        usage += fmt::format(" (default {})", Quote(f->def_value));
      } else {
        usage += fmt::format(" (default {})", f->def_value);
      }
    }
    lines.push_back({std::move(left), std::move(usage)});
  }
  std::string out;
  for (const Line& l : lines) {
    out += l.left;
    // maxlen is at least as large as this size, so the unsigned subtraction cannot wrap. With
    // maxlen 20, a left part of 12 gets 11 spaces and the usage starts after 23 characters.
    out.append(maxlen - l.left.size() + 3, ' ');
    // Continuation lines of a multi-line usage start under the usage column.
    for (char c : l.right) {
      out += c;
      if (c == '\n') out.append(maxlen + 3, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace kelm::cli
