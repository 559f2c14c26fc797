#pragma once

#include <cstdint>

namespace nimbrel::devservice {

class Database;

// Creates the tables on a new file; safe to run on every open.
void create_schema(Database& db);

// Wall-clock Unix seconds.
int64_t unix_now();

}  // namespace nimbrel::devservice
