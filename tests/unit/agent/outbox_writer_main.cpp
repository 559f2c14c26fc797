// A child process for the outbox tests. With the file alone it queues and removes monitoring reports as fast as
// it can until it is killed; with a count and a first timestamp it waits for a byte on its input, queues that
// many reports and ends, as one of several processes sharing the file.
#include <unistd.h>

#include <string>

#include "agent/outbox.h"

int main(int argc, char** argv) {
    if (argc == 4) {
        nimbrel::agent::Outbox box(argv[1], nullptr);
        const long long count = std::stoll(argv[2]);
        const long long first = std::stoll(argv[3]);
        char go = 0;
        if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
        for (long long i = 0; i < count; ++i)
            if (!box.append({{"dl", 1.0}, {"timestamp", first + i}})) return 4;
        return 0;
    }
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
