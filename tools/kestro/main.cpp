// kestro: look into, load, check and repair KESTRO file blocks. Exit 0 when found or done, 1 when
// nothing matched or problems were found, 2 on a usage or open error; errors go to stderr as
// "kestro: <message>".
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "base/errors.h"
#include "base/settings.h"
#include "base/standard_output.h"
#include "commands/commands.h"

using namespace kestro_cli;

namespace {

// Where a usage error sends the user: the help of the command being given, when there is one.
std::string HelpHint(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands())
    return "Run 'kestro help " + sub->get_name() + "' for its options.";
  return "Run 'kestro --help' for usage.";
}

// A command whose output could not be written has failed, whatever it found.
int OutputChecked(StandardOutput& output, int code) {
  if (output.Flush()) return code;
  std::cerr << "kestro: cannot write the output: " << output.failure() << '\n';
  return code == kExitOk || code == kExitProblems ? kExitUsage : code;
}

// The options that come before (or after) the command, as given.
struct GlobalOptions {
  bool version = false;
  std::string cache;
  std::string recordCache;
  std::string sortMemory;
};

void DescribeTool(CLI::App& app) {
  app.require_subcommand(0, 1);
  app.fallthrough(true);  // the options below may follow the command too
  app.footer(
      "FILE is a file block: its directory (of any length) holds NAME.MDA and NAME.MIN, NAME at\n"
      "most 12 bytes without a dot, given with or without the extension. A schema stored as\n"
      "NAME.json beside them is used when --schema is not given. Keys are at most 50 bytes,\n"
      "records at most 32767, at most 8 keys; keys sort by unsigned bytes.\n"
      "Exit status: 0 found or done, 1 nothing matched or problems found (refused lines, a\n"
      "failed check), 2 a usage error or a file that cannot be opened or made.\n"
      "Run 'kestro help COMMAND' for a command's options, 'kestro help --man' for the manual.");
}

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
  app.add_flag("--version", g.version, "Print the version and exit");
  app.add_flag("-q,--quiet", Settings().quiet, "No summary lines, notes or progress bar");
  app.add_option("--cache", g.cache,
                 "Page pool size for the library, e.g. 64M, 512K, 2G (default 64M)")
      ->type_name("SIZE");
  app.add_option("--record-cache", g.recordCache,
                 "Record cache for the library: blocks of the data file kept in memory, so that "
                 "records read again come from memory, e.g. 16M (default 0: none; 4M with "
                 "--write-behind)")
      ->type_name("SIZE");
  app.add_flag("--write-behind", Settings().writeBehind,
               "Writing commands keep the records they write in the record cache and write them "
               "back in runs, as it fills, at each checkpoint and at the close, instead of one "
               "write per record. A crash (a kill, a power loss) can lose what was written since "
               "the last checkpoint: the journal rolls the files back to that checkpoint anyway, "
               "and 'load --resume' goes on from it. A full disk is met at the checkpoint or "
               "close that writes the records back (exit 2; the files stay as of the last "
               "checkpoint)");
  app.add_option("--sort-memory", g.sortMemory,
                 "Memory for sorting the entries of indexes built in one pass (load into an empty "
                 "file block, rebuild, compact), beyond it temporary files (default 256M)")
      ->type_name("SIZE");
  app.add_flag("--pool-stats", Settings().poolStats,
               "Print the page pool's hits, misses and write-backs of the run on stderr");
  app.add_option("--wait", Settings().waitSeconds,
                 "A writer that finds the files in use retries for up to SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
}

void AddCommands(CLI::App& app, Command& run) {
  AddCreateCommand(app, run);
  AddInfoCommand(app, run);
  AddVerifyCommand(app, run);
  AddDumpCommand(app, run);
  AddLoadCommand(app, run);
  AddRebuildCommand(app, run);
  AddLookupCommands(app, run);
  AddStatsCommand(app, run);
  AddDemoCommand(app, run);
  AddEditCommands(app, run);
  AddCompactCommand(app, run);
  AddHelpCommands(app, run);
}

// False when the first argument names no command (CLI11 would call it an extra argument).
bool NamesKnownCommand(CLI::App& app, int argc, char** argv) {
  bool known = argc < 2 || argv[1][0] == '-';
  for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
  return known;
}

void ApplySizes(CLI::App& app, const GlobalOptions& g) {
  if (app.get_option("--cache")->count() > 0) Settings().cacheBytes = ParseSize(g.cache, "--cache");
  if (app.get_option("--record-cache")->count() > 0)
    Settings().recordCacheBytes = ParseSize(g.recordCache, "--record-cache");
  if (app.get_option("--sort-memory")->count() > 0)
    Settings().sortBytes = ParseSize(g.sortMemory, "--sort-memory");
}

// Parses the arguments and applies the global options; the exit status when there is no command
// to run (help, the version, or an error).
std::optional<int> ParseArguments(CLI::App& app, int argc, char** argv, const GlobalOptions& g,
                                  const Command& run, StandardOutput& output) {
  try {
    app.parse(argc, argv);
    if (g.version) {
      std::cout << "kestro " << KESTRO_TOOL_VERSION << '\n';
      return OutputChecked(output, kExitOk);
    }
    ApplySizes(app, g);
    if (!run) {
      std::cerr << "kestro: a command is required\nRun 'kestro help' for the commands.\n";
      return kExitUsage;
    }
  } catch (const CLI::CallForHelp& e) {
    return OutputChecked(output, app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return OutputChecked(output, app.exit(e));
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestro: " << e.what() << '\n' << HelpHint(app) << '\n';
    return kExitUsage;
  } catch (const ToolError& e) {
    std::cerr << "kestro: " << e.what() << '\n';
    return e.exitCode();
  }
  return std::nullopt;
}

// --pool-stats: the page pool's line, and the record cache's when one was asked for.
void PrintPoolStats() {
  std::cerr << "kestro: " << PoolCountersLine() << '\n';
  const std::string records = RecordCacheLine();
  if (!records.empty()) std::cerr << "kestro: " << records << '\n';
}

// Runs the command; its error goes to stderr after what it wrote to stdout.
int RunCommand(const Command& run, StandardOutput& output) {
  try {
    const int code = OutputChecked(output, run ? run() : kExitUsage);
    if (Settings().poolStats) PrintPoolStats();
    return code;
  } catch (const ToolError& e) {
    const int code = OutputChecked(output, e.exitCode());
    std::cerr << "kestro: " << e.what() << '\n';
    return code;
  } catch (const std::exception& e) {
    const int code = OutputChecked(output, kExitUsage);
    std::cerr << "kestro: " << e.what() << '\n';
    return code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit fails with an error the command reports. The signal would
  // instead end the process, and it can come after a command's session: when the task lets go
  // of a file block whose close failed (records held by --write-behind), before the message.
  std::signal(SIGXFSZ, SIG_IGN);
  StandardOutput output;
  CLI::App app{
      "kestro: examine, load, check and repair KESTRO file blocks (.MDA data file, .MIN index "
      "file)",
      "kestro"};
  DescribeTool(app);
  GlobalOptions global;
  AddGlobalOptions(app, global);
  if (argc > 0 && std::string(argv[0]).find('/') != std::string::npos) ProgramName = argv[0];
  Command run;
  AddCommands(app, run);
  if (!NamesKnownCommand(app, argc, argv)) {
    std::cerr << "kestro: unknown command \"" << argv[1] << "\"\nRun 'kestro --help' for usage.\n";
    return kExitUsage;
  }
  if (const std::optional<int> code = ParseArguments(app, argc, argv, global, run, output))
    return *code;
  return RunCommand(run, output);
}
