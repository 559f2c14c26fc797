#!/bin/sh
# Builds the pattern program for Windows (MinGW-w64, posix threads, static) and for Linux, into OUT (default .).
#   build.sh [OUT]
set -e
here=$(dirname "$0")
out=${1:-.}
mkdir -p "$out"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -o "$out/wine_threads.exe" "$here/wine_threads.cpp" -lws2_32
g++ -std=c++20 -O2 -pthread -o "$out/wine_threads" "$here/wine_threads.cpp"
