#pragma once
// kelm's help layouts: the root layout (groups of commands, flags, examples,
// environment variables), the group layout for commands that hold
// subcommands and the leaf layout for the others. Every command list is
// aligned by its own longest name, so groups do not widen each other.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::cli {

class Command;

// "  name:<pad>  short text\n" for each available command, padded to the
// longest available name of this list; the empty text for none.
std::string formatCommandList(const std::vector<Command*>& cmds);

// The available commands of cmds whose group id is groupID, in list order.
std::vector<Command*> commandsInGroup(const std::vector<Command*>& cmds, std::string_view groupID);

std::string RootLayout(Command& root);
std::string GroupLayout(Command& cmd);
std::string LeafLayout(Command& cmd);

// Gives the root the root layout, hides the completion command and adds the
// three command groups. Commands below inherit the layout, which lays each out
// as a group or a leaf by its shape when its help is shown.
void initHelp(Command& root);

}  // namespace kelm::cli
