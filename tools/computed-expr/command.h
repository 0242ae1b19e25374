#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace computed::tools {

// A subcommand of computed-expr. `add` declares it on the application (with
// app.add_subcommand) and returns the subcommand and the function that runs it
// once parsed; the function's result is the exit status.
struct Command {
  std::function<std::pair<CLI::App*, std::function<int()>>(CLI::App&)> add;
};

std::vector<Command>& Commands();

// Why a result (a NaN or an infinity) is not printed: the platform sends
// results as JSON.
inline constexpr char kNotFiniteResult[] =
    "the result is not a finite number (NaN or an infinity), which JSON cannot hold";

// Registers a subcommand at start-up: `static CommandRegistrar registrar{{...}};`
// in the subcommand's own .cc file of this folder.
struct CommandRegistrar {
  explicit CommandRegistrar(Command command) { Commands().push_back(std::move(command)); }
};

}  // namespace computed::tools
