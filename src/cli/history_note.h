#pragma once

#include <memory>
#include <string>

#include "history/record.h"

namespace nimbrel::history {
class Store;
}

namespace nimbrel::cli {

class Session;

// The history file of the data folder with the configured retention; null with `error` set.
std::unique_ptr<history::Store> open_history(Session& s, std::string* error);
// Adds the record; a failure is logged and said once on standard error, never raised.
void note_in_history(Session& s, const history::Record& record);

}  // namespace nimbrel::cli
