#pragma once

namespace nimbrel::devservice {

// `nimbrel-devservice admin --data DIR COMMAND [--option value ...]`: runs one admin operation on the data
// folder's database (also while the service runs) and prints its JSON answer. argv[0] is "admin".
int run_admin_cli(int argc, char** argv);

}  // namespace nimbrel::devservice
