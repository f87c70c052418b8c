#!/usr/bin/env bash
# package.sh: installs what is missing, builds the Windows deliverables and
# packs them in their installed layout into build/windows/dist/Pelorin/ and
# build/windows/dist/Pelorin.zip, whose path it prints last.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh windows pelorin_archive
echo "$PWD/build/windows/dist/Pelorin.zip"
