/*
 * Defines typed command-line flags, parses an argument list into them and prints their usage text.
 * Each definition hands out a pointer into a stored flag, and parsing later writes through to that
 * storage, so flags must be defined before parsing and their values read after it. Parsing stops
 * at the first argument that is not a flag and keeps the remainder in rest_; a failure leaves its
 * message in error_. The argument list must not start with the program name, which would end
 * parsing at once.
 */
#include "core/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace jprov::core {

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, const std::string& help) {
  // A second definition would leave the first pointer dangling: a programming error.
  if (flags_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
  auto& f = flags_[name];
  // Each flag has its own heap object, so pointers already handed out stay valid as more flags are
  // added.
  f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = help;
  return *f;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  Flag& f = Define(name, Kind::kInt, help);
  f.i = def;
  // Kept as text because parsing overwrites f.i, while Usage must still show the default.
  f.def_text = std::to_string(def);
  return &f.i;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  Flag& f = Define(name, Kind::kString, help);
  f.s = def;
  f.def_text = def;
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag& f = Define(name, Kind::kBool, help);
  f.b = def;
  f.def_text = def ? "true" : "false";
  return &f.b;
}

namespace {

// Sets the ASCII case bit. No byte other than a letter lands in a to z, so range tests on the
// result are exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores only between digits (or right after a base prefix), as in integer literals.
bool UnderscoreOk(std::string_view s) {
  // Class of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what lets "0x_1f" pass, while "_1", "1__2" and "1_" fail.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer text as integer literals are written: optional sign, then decimal, 0x/0o/0b
// prefixed, or 0-prefixed octal, with optional digit-separating underscores. Sets range when
// the value does not fit 64 bits.
bool ParseInt(std::string_view v, int64_t& out, bool& range) {
  // Tells the two kinds of failure apart for the caller's message; out is written only on success.
  range = false;
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are needed so that a digit can follow the prefix. A bare "0x" falls through
    // to octal, where the x is rejected as a digit. "010" is 8, and "0" leaves an empty rest that
    // yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b')
      base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'o')
      base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  bool underscores = false;
  unsigned long long acc = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      // Skipped here and judged later against the whole text, since the prefix has already been
      // cut from s.
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (Lower(c) >= 'a' && Lower(c) <= 'z')
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    else
      return false;
    // Letters up to z were given values above, so this one test rejects "08" as well as "12a".
    if (d >= base) return false;
    // Tests before multiplying whether acc * base + d would still fit in 64 unsigned bits.
    if (acc > (~0ULL - d) / base) {
      range = true;
      return false;
    }
    acc = acc * base + d;
  }
  if (underscores && !UnderscoreOk(v)) return false;
  // The negative side reaches one further, to 2^63.
  unsigned long long lim = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  if (acc > lim) {
    range = true;
    return false;
  }
  // Subtracting unsigned yields the smallest int64_t without signed overflow.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

// Only these exact spellings count; "yes" and "tRUE" fail and leave out unchanged.
bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Converts value by the flag's kind and stores it only once it has parsed in full, so a bad value
// leaves the flag as it was and sets error_.
bool FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = value;
      return true;
    case Kind::kInt: {
      bool range = false;
      int64_t v = 0;
      if (!ParseInt(value, v, range)) {
        error_ = "invalid value " + Quote(value) + " for flag -" + name + ": " +
                 (range ? "value out of range" : "parse error");
        return false;
      }
      f.i = v;
      return true;
    }
    case Kind::kBool: {
      bool v = false;
      if (!ParseBool(value, v)) {
        error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return false;
      }
      f.b = v;
      return true;
    }
  }
  return false;
}

// Flags are set as they are met, so those before a failing argument keep their new values. A
// repeated flag takes its last value. On help or error rest_ stays empty.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty string counts as a plain argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        // Stepping past the "--" keeps it out of rest_.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives "b=c". "-a=" gives an empty value that still
    // counts as present and does not take the next argument.
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program has not defined these names itself.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = *it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" to end
    // the flags, so turning it off needs "-v=false".
    if (f.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!Set(f, name, value)) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // Taken whatever it looks like, so "-n -5" gives n the value -5, and even "--" is consumed
      // as a value.
      value = args[++i];
    }
    if (!Set(f, name, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value ("a `file` to read"); else the type.
    std::string help = f->help, value_name;
    auto q1 = help.find('`');
    auto q2 = q1 == std::string::npos ? q1 : help.find('`', q1 + 1);
    // Both quotes must be present; they are dropped and the word stays, so the example above shows
    // "file" as the value and "a file to read" as the help. A boolean without quotes gets no value
    // name.
    if (q2 != std::string::npos) {
      value_name = help.substr(q1 + 1, q2 - q1 - 1);
      help = help.substr(0, q1) + value_name + help.substr(q2 + 1);
    } else if (f->kind == Kind::kInt) {
      value_name = "int";
    } else if (f->kind == Kind::kString) {
      value_name = "string";
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value name keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    // A default equal to the type's zero value is not shown. The test uses def_text, so the output
    // is the same before and after parsing.
    bool zero = (f->kind == Kind::kInt && f->def_text == "0") ||
                (f->kind == Kind::kString && f->def_text.empty()) ||
                (f->kind == Kind::kBool && f->def_text == "false");
    if (!zero) {
      line += " (default ";
      line += f->kind == Kind::kString ? Quote(f->def_text) : f->def_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

// Returns only on success. Help exits with 0 and an error with 2, and both write to stderr, which
// keeps stdout free for the program's own output.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Outcome::kError:
      std::fprintf(stderr, "%s\n", error_.c_str());
      std::fputs(Usage().c_str(), stderr);
      std::exit(2);
  }
}

}  // namespace jprov::core
