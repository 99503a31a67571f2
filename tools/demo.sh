#!/bin/sh
# The main demo: a sample APFS volume made by the project's test image
# writer, converted in place to HFS+ through ITE_ConvertFs with a backstore
# file, listed by our HFS+ reader and by sleuthkit's fls. No root needed.
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" -j3 --target mkapfs-tree ite-convert-demo >/dev/null
WORK=$(mktemp -d /tmp/bc-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
IMAGE="$WORK/demo.img"
echo "== Building the sample APFS volume"
"$BUILD/testsupport/apfswriter/mkapfs-tree" testsupport/apfswriter/samples/demo.json "$IMAGE" >"$WORK/layout"
BLOCK=$(awk '/^volume 0 superblock/ {print $4}' "$WORK/layout")
if command -v fls >/dev/null 2>&1; then
  echo "== Before: fls -r -f apfs"
  fls -r -p -P apfs -B "$BLOCK" "$IMAGE" | grep -v -e '\$' -e '\.fseventsd' || true
fi
echo "== Converting in place"
truncate -s 256M "$WORK/backstore.tmp"
"$BUILD/ite/ite-convert-demo" "$IMAGE" "$WORK/backstore.tmp" "$WORK/convert.log"
if command -v fls >/dev/null 2>&1; then
  echo "== After: fls -r -f hfsp (independent reader)"
  fls -r -p -f hfsp "$IMAGE" | grep -v -e '\$' -e 'HFS+ Private' -e '^.\/. .*:	\.' || true
fi
