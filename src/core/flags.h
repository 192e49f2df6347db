// Command-line flags in the common "-name value", "--name=value" form: parsing stops at the
// first argument that is not a flag (or after "--"). Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jprov::core {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; the returned pointer stays valid for the life of the set. Defining a
  // name twice is a programming error and aborts.
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On Error, errorText holds the message
  // (for example "flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& ErrorText() const { return error_; }
  const std::vector<std::string>& Remaining() const { return rest_; }

  // "Usage of <program>:" and every flag, sorted by name, with type, help and default.
  std::string Usage() const;

  // Parses; on a bad flag prints the error and the usage on stderr and exits 2;
  // on -h/-help prints the usage on stderr and exits 0.
  void ParseOrExit(const std::vector<std::string>& args);

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;
    int64_t i = 0;
    std::string s;
    bool b = false;
  };
  Flag& Define(const std::string& name, Kind kind, const std::string& help);
  bool Set(Flag& f, const std::string& name, const std::string& value);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace jprov::core
