// Saves the configuration as fast as it can until it is killed.
#include "core/config.h"

#include <unistd.h>

int main() {
    nimbrel::core::Config cfg;
    for (long long i = 0;; ++i) {
        if (i == 1) (void)!::write(STDOUT_FILENO, "r", 1);
        cfg.update({{"threads", i % 64},
                    {"theme", (i % 2) ? "Тёмная" : "Светлая"},
                    {"jwt", "secret-" + std::to_string(i)},
                    {"dismissed_update", std::to_string(i)}});
    }
}
