#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ ccache
  libev-dev libudns-dev libmbedtls-dev libmaxminddb-dev zlib1g-dev
  libsodium-dev  # cipher oracle of the tests, benchmark and test node only
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 iproute2 procps  # procps: pgrep, for wine-run-private-net.sh
  clang libclang-rt-14-dev
  python3-cryptography libmaxmind-db-writer-perl
  python3-scapy  # independent packet verifier of the bridge tests
  g++-mingw-w64-x86-64-posix wine64
  libasio-dev nlohmann-json3-dev libz-mingw-w64-dev
  libcurl4-openssl-dev  # qmvacc's HTTP client on Linux, standing in for WinHTTP
  nodejs  # runs the tests of qmvacc's page scripts
  libgtk-3-dev libwebkit2gtk-4.1-dev  # qmvacc's window layer on Linux
  xvfb xauth  # the virtual display of qmvacc's window tests
  trayer xdotool x11-apps x11-utils  # its notification area, input, screenshots (xwd) and window hints (xprop)
  fonts-arphic-gkai00mp fontconfig  # the smallest Debian font with the tray menu's 显示, 隐藏, 退出; fc-list finds it
  python3-brotli libbrotli-dev  # the page's files compressed at build time; the decoder checks them
  dpkg-dev  # apt-get source unpacks the Windows build's library sources
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# The Windows build compiles velbo's libraries from Debian's own source
# packages (scripts/windows-deps.sh), so apt needs a source entry for the
# archive this machine already installs from. Added once.
if ! apt-cache showsrc libev 2>/dev/null | grep -q '^Version:'; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  archive=$("$(dirname "$0")/debian-archive.sh" "$codename")
  echo "adding a source entry for $archive $codename"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$archive" "$codename" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/pelorin-deb-src.sources >/dev/null
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
fi
