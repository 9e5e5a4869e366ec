#pragma once
// Command-line flags: typed values, one flag set per command, and the parser
// for "--name=value", "--name value", "-n value", "-nvalue", "-abc" clusters of
// switches and "--" as the end of flags. A flag remembers whether it was given
// on the command line (Changed), which is what "a flag wins even when empty"
// rules need.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::cli {

// The typed value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores one occurrence of the flag.
  virtual Error Set(std::string_view text) = 0;
  // The current value in the form the help listing shows.
  virtual std::string String() const = 0;
  // The type word of the help listing ("string", "bool", "int", "strings" …).
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string def_value;       // String() of the value at definition time
  std::string no_opt_def_val;  // value used when given without one ("true" for switches)
  std::string deprecated;      // non-empty: hidden from help, a notice when used
  bool hidden = false;
  bool changed = false;  // given on the command line
  std::unique_ptr<FlagValue> value;
  // Named markers (required, flag groups) kept with the flag.
  std::map<std::string, std::vector<std::string>> annotations;
};

// Go-like boolean text: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBoolText(std::string_view s);

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Definitions. Each returns a pointer to the value the parser fills; the
  // pointer stays valid as long as the flag set (flags are never removed).
  std::string* String(std::string name, std::string shorthand, std::string def, std::string usage);
  bool* Bool(std::string name, std::string shorthand, bool def, std::string usage);
  int64_t* Int(std::string name, std::string shorthand, int64_t def, std::string usage);
  // Go float text (strconv.ParseFloat: "1.5", "1e3", "inf"); listed as
  // "float64".
  double* Float64(std::string name, std::string shorthand, double def, std::string usage);
  // A signed 32-bit integer; a value outside its range is refused as the
  // parser's "value out of range". Listed as "int32".
  int32_t* Int32(std::string name, std::string shorthand, int32_t def, std::string usage);
  // Go duration text ("90s", "1m30s"); listed as "duration".
  std::chrono::nanoseconds* Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                                     std::string usage);
  // Repeatable list whose every occurrence is also split on commas
  // ("--x a,b --x c" gives a, b, c).
  std::vector<std::string>* StringSlice(std::string name, std::string shorthand,
                                        std::vector<std::string> def, std::string usage);
  // Repeatable list kept verbatim, commas included.
  std::vector<std::string>* StringArray(std::string name, std::string shorthand,
                                        std::vector<std::string> def, std::string usage);
  // A flag over a caller-made value.
  Flag& Var(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand, std::string usage);

  // Adds a flag that another set already owns (inherited flags are shared, so
  // parsing on a child is seen by the parent's definition).
  void AddShared(const std::shared_ptr<Flag>& f);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view letter) const;
  bool Changed(std::string_view name) const;
  bool HasFlags() const { return !order_.empty(); }
  bool HasAvailableFlags() const;
  // Flags in ascending name order.
  std::vector<Flag*> Sorted() const;
  // Flags in definition order.
  const std::vector<std::shared_ptr<Flag>>& All() const { return order_; }

  Error MarkHidden(std::string_view name);
  Error MarkDeprecated(std::string_view name, std::string message);

  // Typed reads of a flag's current value; an error when the flag is missing
  // or has another type.
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<int32_t> GetInt32(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;

  // Sets a flag as if given on the command line.
  Error Set(std::string_view name, std::string_view value);

  // Parses the arguments: flags are applied, everything else (and everything
  // after "--") is kept in order as positional arguments. Notices about
  // deprecated flags go to `notices` when given.
  Error Parse(const std::vector<std::string>& args, std::ostream* notices = nullptr);
  const std::vector<std::string>& Args() const { return args_; }
  // Number of positional arguments before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // The two-column help listing of the visible flags, sorted by name:
  // "  -o, --output string   usage (default "x")", usage column aligned.
  std::string FlagUsages() const;

 private:
  Flag& add(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand, std::string usage);
  Error setFlag(Flag& f, std::string_view value, std::ostream* notices);
  Error parseLong(std::string_view s, std::vector<std::string>& rest, size_t& i, std::ostream* notices);
  Error parseShort(std::string_view s, std::vector<std::string>& rest, size_t& i, std::ostream* notices);

  std::vector<std::shared_ptr<Flag>> order_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_short_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

}  // namespace kelm::cli
