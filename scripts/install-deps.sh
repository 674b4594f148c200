#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need,
# and the pinned real peers the tests check against. Does nothing when all of
# them are present; safe to run again.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache lld make pkg-config git
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libsodium-dev libsqlite3-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev
  # shared utilities: HTTP client, Git, media tools
  libcurl4-openssl-dev libgit2-dev ffmpeg
  # linear-time regular expressions (skill verification)
  libre2-dev
  # Unicode-aware regular expressions with a match limit (presentation of agent text)
  libpcre2-dev
  # trace export over gRPC
  libgrpc++-dev
  # raster image codecs
  libpng-dev libjpeg-dev libgif-dev libwebp-dev
  # link host names (IDNA) and page encodings; HTML parsing for link previews
  libidn2-dev libicu-dev libgumbo-dev
  # Markdown with the GitHub extensions (message previews)
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # explainer video scenes: SVG drawing, text shaping on the built-in font
  librsvg2-dev libcairo2-dev libpango1.0-dev libfontconfig-dev
  # audio capture
  libasound2-dev
  # the kernel keyring as the secret store
  libkeyutils-dev
  # desktop shell
  libgtk-4-dev libwebkitgtk-6.0-dev
  # tray menu on the session bus
  libdbusmenu-glib-dev
  # windowed tests: virtual display, private session bus
  xvfb xauth dbus dbus-x11
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The real Codex app-server, a peer the agent tests check the start against
# once. Project-local and pinned; without the registry the tests that need it
# skip and say so.
CODEX_VERSION=0.169.0
CODEX_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/codex"
if [[ "$(cat "$CODEX_DIR/.installed" 2>/dev/null)" != "$CODEX_VERSION" ]]; then
  if command -v npm >/dev/null; then
    echo "Installing @openai/codex@$CODEX_VERSION into $CODEX_DIR"
    mkdir -p "$CODEX_DIR"
    if npm install --prefix "$CODEX_DIR" --no-audit --no-fund --no-save "@openai/codex@$CODEX_VERSION" >/dev/null; then
      echo "$CODEX_VERSION" > "$CODEX_DIR/.installed"
    else
      echo "warning: @openai/codex could not be installed; its tests will skip" >&2
    fi
  else
    echo "warning: npm is missing; the real Codex app-server tests will skip" >&2
  fi
fi
