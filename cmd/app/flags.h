#pragma once
// The command line: -config, -data, -debug, -demo and -version, parsed by the usual flag rules
// (-x or --x, -x=v or -x v for texts, -x or -x=bool for switches, parsing stops at the first
// argument that is no flag or after "--").

#include <optional>
#include <span>
#include <string>

namespace app {

struct Flags {
  std::string config;
  std::string data;
  bool debug = false;
  bool demo = false;
  bool version = false;
};

struct FlagOutcome {
  std::optional<Flags> flags;  // set when the program goes on
  int exitCode = 0;            // otherwise: 0 after -h, 2 after a bad flag
  std::string message;         // what goes to standard error when the program stops here
};

// args are the process arguments after the program name.
FlagOutcome ParseFlags(std::string_view program, std::span<const std::string> args);

}  // namespace app
