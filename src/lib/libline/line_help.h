// The F1 help: the key table, or the pattern help at the editor's prompts.
#pragma once

namespace line
{

// Prints the help a line at a time through the pager; a stop ends it.
void help_print(bool pattern);

} // namespace line
