#!/usr/bin/env bash
# Sets up the machine and builds every deliverable that exists, in Release form, into build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install.sh"
"$top/scripts/build.sh" "$top/build"
echo "Built into $top/build:"
find "$top/build" -maxdepth 3 -type f \( -name 'lib*.so' -o -name 'lib*.a' -o -perm -u+x \) \
    -not -path '*/CMakeFiles/*' -not -name '*_test' -not -name '*.sh' | sort
