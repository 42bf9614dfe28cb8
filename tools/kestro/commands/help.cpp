// kestro help [COMMAND], kestro help --man and kestro completion bash: the help text of a
// command, and a manual page and a bash completion script generated from the same options and
// texts, so that the three never disagree.
#include <iostream>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "commands/commands.h"

namespace kestro_cli {

namespace {

// Prints three views of one CLI11 command tree: formatted help, a roff manual page and a bash
// completion script. Registration stores a closure in run, and the text is generated when that
// closure is called, by walking the app's commands and options. Help is laid out by CLI11's own
// formatter, while the manual and the script are written here piece by piece, escaped for roff or
// split into words for compgen. Both commands fill one shared HelpOptions, each reading its own
// fields.
struct HelpOptions {
  // Empty means the help of the whole tool.
  std::string command;
  bool man = false;
  std::string shell = "bash";
};

std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> list;
  // The filter that accepts everything matters: without one, CLI11 returns just the subcommands
  // parsed in this run.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    list.push_back(sub);
  return list;
}

const CLI::App* FindCommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : Commands(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// Leaves out CLI11's own help options, so the completion script adds --help by hand.
std::vector<const CLI::Option*> OptionsOf(const CLI::App& command) {
  std::vector<const CLI::Option*> list;
  for (const CLI::Option* opt : command.get_options()) {
    if (opt != command.get_help_ptr() && opt != command.get_help_all_ptr()) list.push_back(opt);
  }
  return list;
}

// Text for roff: backslashes doubled, hyphens unambiguous, no control line at a line's start.
std::string Roff(const std::string& text) {
  std::string out;
  // Starts true because ManText passes one line at a time: ".x-y" becomes "\&.x\-y".
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
    lineStart = c == '\n';
  }
  return out;
}

std::string OptionLabel(const CLI::Option& opt) {
  if (opt.get_positional()) return opt.get_name();
  std::string label = opt.get_name(false, true);
  // A flag expects no value, so --man stays as it is, while a string option such as --schema
  // becomes "--schema TEXT".
  if (opt.get_expected_min() > 0 && !opt.get_type_name().empty())
    label += " " + opt.get_type_name();
  return label;
}

// A text for the manual: its lines of prose are filled to the page's width, its indented lines
// (examples) kept as they stand.
void ManText(std::ostream& out, const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool literal = false;
  while (std::getline(lines, line)) {
    const bool indented = !line.empty() && line[0] == ' ';
    // A request is written just where prose and indented lines meet: "Use:", "  a", "  b" gives
    // "Use:", ".nf", then both examples. An empty line counts as prose and ends the block.
    if (indented != literal) out << (indented ? ".nf\n" : ".fi\n");
    literal = indented;
    out << Roff(line) << '\n';
  }
  // A text that ends in an example must close its block, or the rest of the page would stay
  // unfilled.
  if (literal) out << ".fi\n";
}

void ManOptions(std::ostream& out, const CLI::App& command) {
  for (const CLI::Option* opt : OptionsOf(command)) {
    out << ".TP\n\\fB" << Roff(OptionLabel(*opt)) << "\\fR\n"
        << Roff(opt->get_description()) << "\n";
  }
}

void ManPage(std::ostream& out, const CLI::App& app) {
  out << ".TH KESTRO 1 \"\" \"kestro " << KESTRO_TOOL_VERSION << "\" \"User Commands\"\n"
      << ".SH NAME\nkestro \\- examine, load, check and repair KESTRO file blocks\n"
      << ".SH SYNOPSIS\n.B kestro\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
      << ".SH DESCRIPTION\n";
  ManText(out, app.get_footer());
  out << ".SH OPTIONS\n";
  ManOptions(out, app);
  out << ".SH COMMANDS\n";
  for (const CLI::App* sub : Commands(app)) {
    out << ".SS " << Roff(sub->get_name()) << "\n" << Roff(sub->get_description()) << "\n";
    ManOptions(out, *sub);
    if (!sub->get_footer().empty()) {
      // Ends the hanging indent that the .TP entries of the options leave behind.
      out << ".PP\n";
      ManText(out, sub->get_footer());
    }
  }
}

// Completes the command word, then the options of the command typed, else file names.
void BashCompletion(std::ostream& out, const CLI::App& app) {
  std::string commands;
  for (const CLI::App* sub : Commands(app))
    commands += (commands.empty() ? "" : " ") + sub->get_name();
  std::string global;
  for (const CLI::Option* opt : OptionsOf(app)) global += " " + opt->get_name(false, true);
  // CLI11 joins an option's names with commas, but compgen -W needs separate words: "-a,--all"
  // becomes "-a --all".
  for (char& c : global) c = c == ',' ? ' ' : c;
  // The scan stops before the word at the cursor, so a half-typed command leaves $command empty
  // and is itself completed.
  out << "# bash completion for kestro (kestro completion bash)\n"
      << "_kestro() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} command= i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n"
      << "  done\n"
      << "  local options=\"--help" << global << "\"\n"
      << "  case $command in\n"
      << "    '') COMPREPLY=($(compgen -W \"" << commands
      << " $options\" -- \"$cur\")); return ;;\n";
  for (const CLI::App* sub : Commands(app)) {
    std::string names;
    for (const CLI::Option* opt : OptionsOf(*sub)) {
      // A positional has just a placeholder name, such as COMMAND, which nobody should be offered
      // to type.
      if (!opt->get_positional()) names += " " + opt->get_name(false, true);
    }
    std::string replaced;
    for (char c : names) replaced += c == ',' ? ' ' : c;
    // $options is expanded when the script runs, so a command offers the global options besides
    // its own; an unknown command matches no arm and keeps the global ones.
    out << "    " << sub->get_name() << ") options=\"$options" << replaced << "\" ;;\n";
  }
  out << "  esac\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -o filenames -F _kestro kestro\n";
}

int RunHelp(const CLI::App& app, const HelpOptions& o) {
  // Tested first, so --man wins over a COMMAND given with it.
  if (o.man) {
    ManPage(std::cout, app);
    return kExitOk;
  }
  // The formatter directly: App::help() would describe the command being run, help itself.
  if (o.command.empty()) {
    std::cout << app.get_formatter()->make_help(&app, "kestro", CLI::AppFormatMode::Normal);
    return kExitOk;
  }
  const CLI::App* sub = FindCommand(app, o.command);
  // Must not return for a null sub, which is dereferenced next.
  if (sub == nullptr) UsageError("help: no command \"" + o.command + "\"; run 'kestro help'");
  std::cout << sub->get_formatter()->make_help(sub, "kestro " + sub->get_name(),
                                               CLI::AppFormatMode::Normal);
  return kExitOk;
}

int RunCompletion(const CLI::App& app, const HelpOptions& o) {
  if (o.shell != "bash") UsageError("completion: only bash is supported, not \"" + o.shell + "\"");
  BashCompletion(std::cout, app);
  return kExitOk;
}

}  // namespace

void AddHelpCommands(CLI::App& app, Command& run) {
  // CLI11 writes into these fields while parsing, after this function has returned; the copies of
  // the pointer in the callbacks keep them alive.
  auto o = std::make_shared<HelpOptions>();
  CLI::App* sub = app.add_subcommand("help", "Show the help of the tool or of one command");
  sub->add_option("COMMAND", o->command, "The command to describe");
  sub->add_flag("--man", o->man, "Print the manual page (roff) of the tool and every command");
  // app and run are held by reference and must outlive the callbacks. The tree is walked when run
  // is called, so commands added after these are covered too.
  sub->callback([o, &run, &app] { run = [o, &app] { return RunHelp(app, *o); }; });

  sub = app.add_subcommand("completion", "Print a shell completion script");
  sub->add_option("SHELL", o->shell, "The shell (bash)");
  sub->footer(
      "Install it with: kestro completion bash > "
      "~/.local/share/bash-completion/completions/kestro");
  sub->callback([o, &run, &app] { run = [o, &app] { return RunCompletion(app, *o); }; });
}

}  // namespace kestro_cli
