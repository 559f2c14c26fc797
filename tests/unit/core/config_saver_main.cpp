// Saves the configuration as fast as it can until it is killed.
#include "core/config.h"

int main() {
    nimbrel::core::Config cfg;
    for (long long i = 0;; ++i) {
        cfg.update(
            {{"threads", i % 64}, {"theme", (i % 2) ? "Тёмная" : "Светлая"}, {"jwt", "secret-" + std::to_string(i)}});
    }
}
