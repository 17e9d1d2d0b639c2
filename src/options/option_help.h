// The help texts made from the option table (option_scan.h): each option's
// line with its default as the table's row gives it, for tarvik --help,
// tarvik-batch --help and the vocabulary file.
#pragma once

#include <string>

#include "options/option_scan.h"

namespace tarvik {

// The row's help text with its default and the accepted rates filled in;
// '\n' where --help breaks the line.
std::string option_help_text(const OptionRow& row);

// The same text as one line.
std::string option_help_line(const OptionRow& row);

// The row's default as one line; empty when it has none.
std::string option_default(const OptionRow& row);

// The lines of --help for the options of `group`, in the table's order,
// each line ending in '\n': the option and its value's name in a column of
// 22, then the help text, its further lines indented to the same column,
// then the row's detail lines.
std::string option_help_block(OptionGroup group);

// The accepted sampling frequencies as the help names them: "8000, 16000,
// 32000 or 48000".
std::string rates_text();

}  // namespace tarvik
