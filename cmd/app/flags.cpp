/*
 * Parses the command line against one table, kFlags, which also yields the usage text. ParseFlags
 * walks the arguments once, splits each into name and optional value, looks the name up and stores
 * the result through one of the two set overloads. Any stop returns an outcome without flags,
 * whose message includes the usage.
 */
#include "cmd/app/flags.h"

#include <fmt/format.h>

#include "internal/common/common.h"

namespace app {

namespace {

struct FlagDef {
  std::string_view name;
  // Decides whether a flag without "=" may consume the next argument.
  bool isBool;
  std::string_view help;
};

// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"config", false, "Pfad zur config.json (Default: im Datenverzeichnis)"},
    {"data", false,
     "Datenverzeichnis für config.json, Datenbank und Logs (Default: Verzeichnis des Binaries; "
     "für Container z.B. /data)"},
    {"debug", true, "Debug-Modus: hebt das Log-Level auf debug an"},
    {"demo", true,
     "Demo-Modus: startet einen lokalen SMTP-Sink und legt Demo-Mandanten samt Demo-Routen an (nur "
     "zum Ausprobieren)"},
    {"version", true, "Version ausgeben und beenden"},
};

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags)
    out += fmt::format("  -{}{}\n    \t{}\n", f.name, f.isBool ? "" : " string", f.help);
  return out;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// The value's type picks the overload. Pass a std::string here: a string literal would convert to
// bool and land in the other one. Names matching no branch are dropped silently, so a new flag
// needs a branch as well as its kFlags entry.
void set(Flags& flags, std::string_view name, std::string value) {
  if (name == "config")
    flags.config = std::move(value);
  else if (name == "data")
    flags.data = std::move(value);
}

void set(Flags& flags, std::string_view name, bool value) {
  if (name == "debug")
    flags.debug = value;
  else if (name == "demo")
    flags.demo = value;
  else if (name == "version")
    flags.version = value;
}

}  // namespace

FlagOutcome ParseFlags(std::string_view program, std::span<const std::string> args) {
  Flags flags;
  auto bad = [&](std::string msg) {
    return FlagOutcome{std::nullopt, 2, msg + "\n" + usage(program)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag and ends parsing like any plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    // Catches a third dash and a missing name, as in "---x" or "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad(fmt::format("bad flag syntax: {}", arg));
    // Unset differs from empty: "-data=" carries an empty value, "-data" carries none and takes
    // the next argument.
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-data=a=b" stores "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (f.name == name) def = &f;
    if (!def) {
      // Help is tested only after the table lookup fails, so it needs no entry there.
      if (name == "h" || name == "help") return FlagOutcome{std::nullopt, 0, usage(program)};
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->isBool) {
      bool v = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed)
          return bad(fmt::format("invalid boolean value {} for -{}: parse error",
                                 orm::quote(*value), name));
        v = *parsed;
      }
      set(flags, name, v);
      // A switch never looks ahead: in "-debug false" the word "false" is a plain argument and
      // ends parsing.
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // Advancing i keeps the value from being parsed as a flag itself.
      value = args[++i];
    }
    set(flags, name, std::string(*value));
  }
  // Arguments left after the break are neither reported nor treated as an error. A repeated flag
  // keeps its last value.
  return FlagOutcome{flags, 0, {}};
}

}  // namespace app
