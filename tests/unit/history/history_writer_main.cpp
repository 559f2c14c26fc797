// A child process for the history tests: waits for a byte on its input, then adds `count` records to the file
// and ends; the first failed write ends it with status 4 and the reason on standard error.
#include <unistd.h>

#include <iostream>
#include <string>

#include "history/store.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const long long count = std::stoll(argv[2]);
    const std::string source = argv[3];
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    std::string error;
    auto store = nimbrel::history::Store::open(argv[1], {.now = 1'800'000'000}, &error);
    if (!store) {
        std::cerr << error << '\n';
        return 4;
    }
    for (long long i = 0; i < count; ++i) {
        nimbrel::history::Record r;
        r.time = 1'800'000'000 + i;
        r.source = source;
        r.outcome = "ok";
        r.download_mbps = double(i);
        if (!store->add(r, &error)) {
            std::cerr << error << '\n';
            return 4;
        }
    }
    return 0;
}
