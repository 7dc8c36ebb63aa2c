// The program's own command line split into words the way the C runtime splits it for main's argv, keeping
// where each word starts in the raw text, so that the command zovcp-trace runs can be handed on exactly as
// the user typed it (its quotes, spaces and backslashes untouched) rather than rebuilt from argv.
#pragma once
#include <string>
#include <vector>

struct CommandWord {
    std::wstring text;   // the word as argv gives it
    size_t start;        // where it starts in the raw command line
};

// Splits a raw command line (GetCommandLineW). The first word is the program, split by the rules for the
// program name (no escapes: a quoted name runs to the next quote).
std::vector<CommandWord> SplitCommandLine(const std::wstring& raw);
