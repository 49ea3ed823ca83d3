// The database's schema as numbered migrations (PRAGMA user_version): the
// list in migrations.cpp is the one place where the schema is written down.
// A database is checked against the schema of its version before anything
// is written to it, then brought to the newest version in one transaction.
#pragma once

#include "controller/result.h"

#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

// Migration N takes a database from user_version N-1 to N.
struct Migration {
    int version;
    const char* what; // one line: what it changes
    std::vector<const char*> statements;
};

// Every migration, in order (version 1 first, no gaps).
const std::vector<Migration>& migrations();
// The version this program writes: the last migration's.
int schema_version();

// Brings db to schema_version(): a new (empty) database gets every
// migration; a database of ours, at its version or at user_version 0 with
// the first version's tables (as the controller left it before the schema
// was numbered), gets the ones it lacks. Fails, writing nothing, on a
// database whose tables are not ours or whose version is newer than this
// program knows. Returns the version the database had.
Result<int> migrate(SQLite::Database& db);

} // namespace tqc
