// The human output's tables: columns padded to their widest cell, two spaces between them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vizuzado::ctl {

// Writes `rows` (the first is the header), one line each. Every row has the header's cells;
// the cells are already made safe for a terminal.
void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

}  // namespace vizuzado::ctl
