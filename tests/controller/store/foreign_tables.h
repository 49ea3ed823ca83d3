// A database of another program that happens to use our table names, and
// what a controller says of it.
#pragma once

#include <string>
#include <vector>

namespace tqc::test {

inline std::vector<std::string> our_names_other_columns() {
    return {"CREATE TABLE clients (id TEXT)", "CREATE TABLE campaigns (id INTEGER, name TEXT)",
            "CREATE TABLE campaign_clients (id TEXT)", "CREATE TABLE outcomes (id TEXT)",
            "CREATE TABLE exchanges (id TEXT)"};
}

inline const char* const our_names_other_columns_error =
    "not a tq_controller database: table campaign_clients, column 1: id TEXT, expected "
    "campaign_id INTEGER NOT NULL";

} // namespace tqc::test
