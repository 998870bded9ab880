#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with, then the page's npm packages.
# Idempotent and non-interactive: a second run installs nothing new.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libyaml-dev libbrotli-dev libarchive-dev libarchive-tools libsqlite3-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-yaml minisign xvfb xauth x11-utils x11-apps xdotool dbus dbus-x11 at-spi2-core openbox
  x11-xserver-utils xcompmgr
  makeself dpkg-dev file lintian desktop-file-utils xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  # shellcheck source=apt-wait.sh
  source "$(dirname "${BASH_SOURCE[0]}")/apt-wait.sh"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apt_get_waiting $SUDO apt-get update -q
  apt_get_waiting $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages, pinned by web/package-lock.json, from the machine's own Node and npm.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The page's build tool names the Node versions it runs on (its "engines" entry in the lock file); Debian 12's own
# nodejs is older. Say so plainly instead of letting the build fail somewhere inside.
if [ -f "$here/web/package-lock.json" ]; then
  python3 "$here/scripts/check-node.py" "$here/web/package-lock.json"
fi
if [ -f "$here/web/package-lock.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
  fi
fi
