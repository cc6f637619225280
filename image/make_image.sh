#!/bin/sh
# Usage: make_image.sh IMAGE_TOOL LINK_COMMAND...
# Turns $KERNEL or $PAYLOAD into the image file $OUT. Every run starts afresh in a folder of its own,
# so no file's date matters. Several `make image` can run at once only if nothing needs compiling.
set -eu
tool=$1
shift
work=$(mktemp -d build/image.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
[ "${V-}" != 1 ] || set -x

if [ -n "$KERNEL" ]; then
  "$tool" compress "$KERNEL" "$work/payload.lzma"
else
  "$tool" accept "$PAYLOAD" "$work/payload.lzma"
fi
"$@" -Wl,-b,binary,"$work/payload.lzma",-b,default -o "$work/linked.elf"
${CROSS_COMPILE}objcopy -O binary -j .text "$work/linked.elf" "$work/raw.bin"
"$tool" wrap "$KERNEL$PAYLOAD" "$work/payload.lzma" "$work/raw.bin" "$OUT"
