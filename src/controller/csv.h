// CSV as spreadsheets read it (RFC 4180: fields with a comma, a quote or a
// line break quoted, quotes doubled, lines ended by CRLF). Host names,
// paths and texts come from other machines: a cell that begins with = + -
// @, a tab or a carriage return gets a leading apostrophe, so that a
// spreadsheet shows it as text instead of running it as a formula.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tqc {

std::string csv_cell(const std::string& text);
// One line of cells, with its CRLF.
std::string csv_line(const std::vector<std::string>& cells);

// A campaign's per-client table (Campaign JSON with "clients"): one line
// per client, after a line of column names.
std::string campaign_csv(const nlohmann::json& campaign);

} // namespace tqc
