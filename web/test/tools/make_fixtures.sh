#!/bin/sh
# Rebuilds web/test/fixtures from the C++ code, on purpose (the fixtures are
# committed). BUILD is a configured C++ build folder; its pack libraries are
# built first.
#   web/test/tools/make_fixtures.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target pack pack_remote
tool=$(mktemp -d)/make_fixtures
trap 'rm -rf "$(dirname "$tool")"' EXIT
c++ -std=c++20 -O1 -I"$root" "$root/web/test/tools/make_fixtures.cpp" -o "$tool" \
  "$build/pack/libpack_remote.a" "$build/pack/libpack.a" $(pkg-config --libs libsodium) -lz -lspdlog -lfmt -pthread
"$tool" "$root/web/test/fixtures"
echo "fixtures written to $root/web/test/fixtures"
