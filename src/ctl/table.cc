/*
 * Lays out text cells as aligned columns: a first pass measures each column, a second pads and
 * writes the lines.
 */
#include "ctl/table.h"

#include <algorithm>

namespace vizuzado::ctl {

void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  if (rows.empty()) return;
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], row[i].size());
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size() && i < width.size()) {
        // With a column width of 4, "ab" gets 4 - 2 + 2 = 4 spaces; the last cell gets none.
        line += std::string(width[i] - row[i].size() + 2, ' ');
      }
    }
    out << line << "\n";
  }
}

}  // namespace vizuzado::ctl
