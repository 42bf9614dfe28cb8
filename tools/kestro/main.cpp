// kestro: look into, load, check and repair KESTRO file blocks. Exit 0 when found or done, 1 when
// nothing matched or problems were found, 2 on a usage or open error; errors go to stderr as
// "kestro: <message>".
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/errors.h"
#include "base/settings.h"
#include "commands/commands.h"

using namespace kestro_cli;

namespace {

// The options every command takes; --version, --cache and --sort-memory are read after parsing.
struct CommonOptions {
  bool version = false;
  std::string cache;
  std::string sortMemory;
};

void AddCommonOptions(CLI::App& app, CommonOptions& o) {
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
  app.add_flag("--version", o.version, "Print the version and exit");
  app.add_flag("-q,--quiet", Settings().quiet, "No summary lines, notes or progress bar");
  app.add_option("--cache", o.cache,
                 "Page pool size for the library, e.g. 64M, 512K, 2G (default 64M)")
      ->type_name("SIZE");
  app.add_option("--sort-memory", o.sortMemory,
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

// Whether the first argument is an option or one of the commands (CLI11 would call an unknown
// command an extra argument).
bool KnownCommand(const CLI::App& app, int argc, char** argv) {
  bool known = argc < 2 || argv[1][0] == '-';
  for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
  return known;
}

// Parses the command line; the exit code when the run ends here (help, version, an error), -1
// when the command is to run.
int Parse(CLI::App& app, const CommonOptions& o, const Command& run, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    if (o.version) {
      std::cout << "kestro " << KESTRO_TOOL_VERSION << '\n';
      return kExitOk;
    }
    if (app.get_option("--cache")->count() > 0)
      Settings().cacheBytes = ParseSize(o.cache, "--cache");
    if (app.get_option("--sort-memory")->count() > 0)
      Settings().sortBytes = ParseSize(o.sortMemory, "--sort-memory");
    if (!run) {
      std::cerr << "kestro: a command is required\nRun 'kestro help' for the commands.\n";
      return kExitUsage;
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestro: " << e.what() << "\nRun 'kestro --help' for usage.\n";
    return kExitUsage;
  } catch (const ToolError& e) {
    std::cerr << "kestro: " << e.what() << '\n';
    return e.exitCode();
  }
  return -1;
}

// Runs the command; what it throws becomes "kestro: <message>" and its exit code.
int Run(const Command& run) {
  try {
    const int code = run();
    std::cout.flush();
    if (Settings().poolStats) std::cerr << "kestro: " << PoolCountersLine() << '\n';
    return code;
  } catch (const ToolError& e) {
    std::cout.flush();
    std::cerr << "kestro: " << e.what() << '\n';
    return e.exitCode();
  } catch (const std::exception& e) {  // the schema layer's refusals among them
    std::cout.flush();
    std::cerr << "kestro: " << e.what() << '\n';
    return kExitUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kestro: examine, load, check and repair KESTRO file blocks (.MDA data file, .MIN index "
      "file)",
      "kestro"};
  CommonOptions options;
  AddCommonOptions(app, options);
  if (argc > 0 && std::string(argv[0]).find('/') != std::string::npos) ProgramName = argv[0];
  Command run;
  AddCommands(app, run);
  if (!KnownCommand(app, argc, argv)) {
    std::cerr << "kestro: unknown command \"" << argv[1] << "\"\nRun 'kestro --help' for usage.\n";
    return kExitUsage;
  }
  if (const int ended = Parse(app, options, run, argc, argv); ended >= 0) return ended;
  return Run(run);
}
