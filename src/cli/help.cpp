#include "cli/help.h"

#include <algorithm>
#include <cctype>

#include "cli/command.h"

namespace kelm::cli {

namespace {

constexpr std::string_view kInheritedHelp = "INHERITED FLAGS\n  --help   Show help for command\n";

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The command's own flags as a listing; below the root the automatic help
// flag is left out, since every layout shows it under INHERITED FLAGS.
std::string ownFlagUsages(Command& cmd) {
  FlagSet local = cmd.LocalFlags();
  if (!cmd.HasParent()) return local.FlagUsages();
  FlagSet own;
  for (const auto& f : local.All()) {
    if (f->name != "help") own.AddShared(f);
  }
  return own.FlagUsages();
}

std::string examplesBlock(const Command& cmd) {
  std::string ex = trimRight(cmd.example);
  if (ex.empty()) return "";
  return "\nEXAMPLES\n" + ex + "\n";
}

// The group layout for a command with subcommands, else the leaf layout.
std::string shapeLayout(Command& cmd) { return cmd.HasSubCommands() ? GroupLayout(cmd) : LeafLayout(cmd); }

// The root's layout; commands added after the layouts were handed out (the
// parser's own) inherit it and are laid out by shape.
std::string dispatchLayout(Command& cmd) { return cmd.HasParent() ? shapeLayout(cmd) : RootLayout(cmd); }

}  // namespace

std::string formatCommandList(const std::vector<Command*>& cmds) {
  size_t width = 0;
  for (Command* c : cmds) {
    if (c->IsAvailableCommand()) width = std::max(width, c->Name().size());
  }
  std::string out;
  for (Command* c : cmds) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    out += "  " + name + ":" + std::string(width - name.size(), ' ') + "  " + c->short_desc + "\n";
  }
  return out;
}

std::vector<Command*> commandsInGroup(const std::vector<Command*>& cmds, std::string_view groupID) {
  std::vector<Command*> out;
  for (Command* c : cmds) {
    if (c->IsAvailableCommand() && c->group_id == groupID) out.push_back(c);
  }
  return out;
}

std::string RootLayout(Command& root) {
  std::string name = root.Name();
  std::string out = "Work seamlessly with Tevalon from the command line.\n\nUSAGE\n  " + name +
                    " <command> <subcommand> [flags]\n";
  for (const Group& g : root.Groups()) {
    out += "\n" + g.title + "\n";
    out += formatCommandList(commandsInGroup(root.Commands(), g.id));
  }
  out += "\nFLAGS\n" + ownFlagUsages(root);
  out += "\nEXAMPLES\n"
         "  $ " + name + " login\n"
         "  $ " + name + " issue list --output json\n"
         "  $ " + name + " daemon start\n"
         "  $ " + name + " agent list --output json\n";
  out += "\nENVIRONMENT VARIABLES\n"
         "  KELM_SERVER_URL    Override the default server URL\n"
         "  KELM_WORKSPACE_ID  Set the active workspace\n";
  out += "\nLEARN MORE\n  Use `" + name + " <command> <subcommand> --help` for more information about a command.\n";
  return out;
}

std::string GroupLayout(Command& cmd) {
  std::string path = cmd.CommandPath();
  std::string out = trimRight(cmd.short_desc) + "\n\nUSAGE\n  " + path + " <command> [flags]\n\nCOMMANDS\n";
  out += formatCommandList(cmd.Commands());
  if (std::string flags = ownFlagUsages(cmd); !flags.empty()) out += "\n\nFLAGS\n" + flags;
  out += "\n";
  out += kInheritedHelp;
  out += examplesBlock(cmd);
  out += "\nLEARN MORE\n  Use `" + path + " <command> --help` for more information about a command.\n";
  return out;
}

std::string LeafLayout(Command& cmd) {
  std::string text = trimRight(cmd.long_desc.empty() ? cmd.short_desc : cmd.long_desc);
  std::string out = text + "\n\nUSAGE\n  " + cmd.UseLine() + "\n";
  if (std::string flags = ownFlagUsages(cmd); !flags.empty()) out += "\nFLAGS\n" + flags + "\n";
  out += kInheritedHelp;
  out += examplesBlock(cmd);
  out += "\nLEARN MORE\n  Use `" + cmd.Root().Name() +
         " <command> <subcommand> --help` for more information about a command.\n";
  return out;
}

void initHelp(Command& root) {
  root.SetHelpLayout(dispatchLayout);
  root.SetUsageLayout(dispatchLayout);
  root.HideCompletionCommand(true);
  root.AddGroup("core", "CORE COMMANDS");
  root.AddGroup("runtime", "RUNTIME COMMANDS");
  root.AddGroup("additional", "ADDITIONAL COMMANDS");
  // Every other command inherits the root's layouts, which lay it out by
  // its shape; nothing walks the tree here, so a start costs the same
  // however many commands the tree holds.
}

}  // namespace kelm::cli
