// Queues and removes monitoring reports as fast as it can until it is killed.
#include <unistd.h>

#include "agent/outbox.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    nimbrel::agent::Outbox box(argv[1], nullptr);
    for (long long i = 0;; ++i) {
        box.append({{"dl", 10.5}, {"ul", 2.25}, {"ping", 9.0}, {"timestamp", 1'700'000'000 + i}, {"command_id", i}});
        if (i == 0) (void)!::write(STDOUT_FILENO, "r", 1);
        // Removals rewrite the file as well, so a kill can land in either kind of save.
        if (i % 3 == 2) {
            auto head = box.oldest(1);
            if (!head.empty()) box.remove(head.front().seq);
        }
    }
}
