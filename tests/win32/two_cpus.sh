#!/bin/sh
# Runs a command on two of the processors this process may use (on all of them where it may use fewer).
#   two_cpus.sh COMMAND [ARG...]
cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))') || exec "$@"
exec taskset -c "$cpus" "$@"
