#!/usr/bin/env bash
# House style: every C++ file as clang-format-14 writes it with the
# repository's .clang-format. Run from the repository root (./test.sh does).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "${1:-}" = --build ] && exit 0  # nothing to build ahead
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
echo "format: clean"
