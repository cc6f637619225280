#!/bin/sh
# Usage: build.sh FOLDER NAME...
# Builds FOLDER/NAME.bin, a raw Linux kernel, for each NAME.config beside this script, around the
# program FOLDER/user_init. A kernel is built again only if the contents of its inputs have changed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
shift

# Our own make's flags and variables mean other things to the kernel's.
kernel_make() {
  env -i PATH="$PATH" make -C source O="$PWD/$name" -j"$(nproc)" ARCH=mips \
    CROSS_COMPILE="$CROSS_COMPILE" load-y=0xffffffff80060000 KBUILD_BUILD_USER=kestlar \
    KBUILD_BUILD_HOST=test KBUILD_BUILD_VERSION=1 KBUILD_BUILD_TIMESTAMP=2000-01-01 \
    "$@" >>"$name.log" 2>&1 || {
    tail -n 20 "$name.log" >&2
    echo "$name: the Linux build failed; see $PWD/$name.log" >&2
    exit 1
  }
}

unpack_source() {
  echo "Unpacking the Linux source (once, about 15 s)"
  rm -rf unpacking
  mkdir unpacking
  tar -xf /usr/src/linux-source-6.1.tar.xz -C unpacking --strip-components=1
  mv unpacking source
}

build() {
  started=$(date +%s)
  rm -f "$name.bin" "$name.log"
  mkdir -p "$name"
  cp user_init "$here/initramfs.list" "$name"
  cat "$here/common.config" "$here/$name.config" >"$name/wanted.config"
  kernel_make KCONFIG_ALLCONFIG="$PWD/$name/wanted.config" allnoconfig
  kernel_make vmlinux.bin
  echo "$inputs" >"$name.inputs"
  ln "$name/arch/mips/boot/vmlinux.bin" "$name.bin"
  echo "Built the $name Linux kernel in $(($(date +%s) - started)) s"
}

builds=
for name; do
  inputs=$(cat "$here/common.config" "$here/$name.config" "$here/initramfs.list" user_init | cksum)
  [ -f "$name.bin" ] && [ "$inputs" = "$(cat "$name.inputs")" ] && continue
  [ -d source ] || unpack_source
  echo "Building the $name Linux kernel, once for each configuration (2 to 3 minutes on 8 cores)"
  build &
  builds="$builds $!"
done
status=0
for build in $builds; do wait "$build" || status=1; done
exit $status
