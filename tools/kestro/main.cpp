// kestro: look into, load, check and repair KESTRO file blocks. Exit 0 on success, 1 when a check
// finds problems, 2 on a usage or open error; errors go to stderr as "kestro: <message>".
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"

using namespace kestro_cli;

int main(int argc, char** argv) {
  CLI::App app{
      "kestro: inspect, load, check and repair KESTRO file blocks (.MDA data file, .MIN index "
      "file)",
      "kestro"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer(
      "FILE is a file block: its directory holds NAME.MDA and NAME.MIN (NAME at most 12 "
      "characters,\n"
      "given with or without the extension). A schema stored as NAME.json beside them is used "
      "when\n"
      "--schema is not given. Exit status: 0 success, 1 problems found, 2 usage or open error.\n"
      "Run 'kestro COMMAND --help' for a command's options.");
  if (argc > 0 && std::string(argv[0]).find('/') != std::string::npos) ProgramName = argv[0];
  Command run;
  AddCreateCommand(app, run);
  AddInfoCommand(app, run);
  AddVerifyCommand(app, run);
  AddDumpCommand(app, run);
  AddLoadCommand(app, run);
  AddRebuildCommand(app, run);
  AddLookupCommands(app, run);
  AddDemoCommand(app, run);
  AddEditCommands(app, run);
  AddCompactCommand(app, run);
  bool known = argc < 2 || argv[1][0] == '-';
  for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
  if (!known) {
    std::cerr << "kestro: unknown command \"" << argv[1] << "\"\nRun 'kestro --help' for usage.\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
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
  try {
    const int code = run ? run() : kExitUsage;
    std::cout.flush();
    return code;
  } catch (const ToolError& e) {
    std::cout.flush();
    std::cerr << "kestro: " << e.what() << '\n';
    return e.exitCode();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "kestro: " << e.what() << '\n';
    return kExitUsage;
  }
}
