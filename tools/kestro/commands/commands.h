// The tool's commands. Each adds its subcommand to the application; when the command line
// selects it, its callback stores the work in `run`, which main calls after parsing. The work
// returns the exit code or throws a ToolError.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace kestro_cli {

using Command = std::function<int()>;

// How the tool was started (argv[0]), for the commands the demo suggests.
inline std::string ProgramName = "kestro";

void AddCreateCommand(CLI::App& app, Command& run);
void AddInfoCommand(CLI::App& app, Command& run);
void AddVerifyCommand(CLI::App& app, Command& run);
void AddDumpCommand(CLI::App& app, Command& run);  // dump, count
void AddLoadCommand(CLI::App& app, Command& run);
void AddRebuildCommand(CLI::App& app, Command& run);
void AddLookupCommands(CLI::App& app, Command& run);  // find, range, rank, at
void AddDemoCommand(CLI::App& app, Command& run);
void AddStatsCommand(CLI::App& app, Command& run);
void AddEditCommands(CLI::App& app, Command& run);  // delete, update
void AddCompactCommand(CLI::App& app, Command& run);
void AddHelpCommands(CLI::App& app, Command& run);  // help [COMMAND], help --man, completion

}  // namespace kestro_cli
