#include "core/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace jprov::core {

FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, const std::string& help) {
  // A second definition would leave the first pointer dangling: a programming error.
  if (flags_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
  auto& f = flags_[name];
  f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = help;
  return *f;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  Flag& f = define(name, Kind::Int, help);
  f.i = def;
  f.defText = std::to_string(def);
  return &f.i;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  Flag& f = define(name, Kind::String, help);
  f.s = def;
  f.defText = def;
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag& f = define(name, Kind::Bool, help);
  f.b = def;
  f.defText = def ? "true" : "false";
  return &f.b;
}

namespace {

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores only between digits (or right after a base prefix), as in integer literals.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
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
bool parseInt(std::string_view v, int64_t& out, bool& range) {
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
    if (s.size() >= 3 && lower(s[1]) == 'b')
      base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o')
      base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  bool underscores = false;
  unsigned long long acc = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z')
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else
      return false;
    if (d >= base) return false;
    if (acc > (~0ULL - d) / base) {
      range = true;
      return false;
    }
    acc = acc * base + d;
  }
  if (underscores && !underscoreOK(v)) return false;
  unsigned long long lim = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  if (acc > lim) {
    range = true;
    return false;
  }
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

bool parseBool(const std::string& v, bool& out) {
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

bool FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      f.s = value;
      return true;
    case Kind::Int: {
      bool range = false;
      int64_t v = 0;
      if (!parseInt(value, v, range)) {
        error_ = "invalid value " + Quote(value) + " for flag -" + name + ": " +
                 (range ? "value out of range" : "parse error");
        return false;
      }
      f.i = v;
      return true;
    }
    case Kind::Bool: {
      bool v = false;
      if (!parseBool(value, v)) {
        error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return false;
      }
      f.b = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (!set(f, name, value)) return Outcome::Error;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      value = args[++i];
    }
    if (!set(f, name, value)) return Outcome::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value ("a `file` to read"); else the type.
    std::string help = f->help, valueName;
    auto q1 = help.find('`');
    auto q2 = q1 == std::string::npos ? q1 : help.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      valueName = help.substr(q1 + 1, q2 - q1 - 1);
      help = help.substr(0, q1) + valueName + help.substr(q2 + 1);
    } else if (f->kind == Kind::Int) {
      valueName = "int";
    } else if (f->kind == Kind::String) {
      valueName = "string";
    }
    if (!valueName.empty()) line += " " + valueName;
    // One-letter flags without a value name keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    bool zero = (f->kind == Kind::Int && f->defText == "0") ||
                (f->kind == Kind::String && f->defText.empty()) ||
                (f->kind == Kind::Bool && f->defText == "false");
    if (!zero) {
      line += " (default ";
      line += f->kind == Kind::String ? Quote(f->defText) : f->defText;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::Ok:
      return;
    case Outcome::Help:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Outcome::Error:
      std::fprintf(stderr, "%s\n", error_.c_str());
      std::fputs(Usage().c_str(), stderr);
      std::exit(2);
  }
}

}  // namespace jprov::core
