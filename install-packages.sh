#!/bin/sh
# Usage: install-packages.sh GOAL...
# Installs what packages.txt lists for these make goals and this machine lacks.
set -eu
missing=
while read -r package goals; do
  for goal; do
    case " $goals " in *" $goal "*) ;; *) continue ;; esac
    dpkg-query -W -f '${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed ||
      missing="$missing $package"
    break
  done
done <<END
$(grep -v '^#' "$(dirname "$0")/packages.txt")
END
[ -n "$missing" ] || exit 0

if ! command -v apt-get >/dev/null; then
  echo "This is not Debian; going on in the hope that you have the like of:$missing" >&2
  exit 0
fi
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
echo "Installing missing Debian packages${sudo:+ through sudo}:$missing"
$sudo apt-get -qq update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -qq install --no-install-recommends $missing >/dev/null
