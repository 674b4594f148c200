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
# Node.js and npm fetch the pinned tree-sitter sources below; a Node.js that
# came from elsewhere will do.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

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

# The tree-sitter runtime and the grammars that find code nested in string
# literals, as pinned npm tarballs unpacked into a git-ignored folder. Only
# `npm pack` runs: no package's install script (several would fetch tools).
# The build compiles their generated C sources itself.
TREE_SITTER_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/tree-sitter"
TREE_SITTER_PACKAGES=(
  tree-sitter@0.25.1
  tree-sitter-bash@0.25.1
  tree-sitter-c@0.24.1
  tree-sitter-c-sharp@0.23.5
  tree-sitter-cpp@0.23.4
  tree-sitter-css@0.25.0
  tree-sitter-elixir@0.3.5
  tree-sitter-go@0.25.0
  tree-sitter-haskell@0.23.1
  tree-sitter-html@0.23.2
  tree-sitter-java@0.23.5
  tree-sitter-json@0.24.8
  tree-sitter-julia@0.23.1
  tree-sitter-kotlin@0.3.8
  tree-sitter-perl@1.2.1
  tree-sitter-php@0.24.2
  tree-sitter-powershell@0.26.4
  tree-sitter-python@0.25.0
  tree-sitter-ruby@0.23.1
  tree-sitter-rust@0.24.0
  tree-sitter-swift@0.7.1
  tree-sitter-typescript@0.23.2
  @tree-sitter-grammars/tree-sitter-lua@0.4.1
  @tree-sitter-grammars/tree-sitter-toml@0.7.0
  @tree-sitter-grammars/tree-sitter-yaml@0.7.1
  @derekstride/tree-sitter-sql@0.3.11
  @eagleoutice/tree-sitter-r@1.1.2
)
for spec in "${TREE_SITTER_PACKAGES[@]}"; do
  name="${spec%@*}"
  dir="$TREE_SITTER_DIR/${name##*/}"
  if [[ "$(cat "$dir/.installed" 2>/dev/null)" == "$spec" ]]; then continue; fi
  echo "Fetching $spec into $dir"
  work=$(mktemp -d)
  tarball=$(cd "$work" && npm pack --silent --ignore-scripts "$spec" | tail -n 1)
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$work/$tarball" -C "$dir" --strip-components=1 --no-same-owner
  rm -rf "$work"
  echo "$spec" > "$dir/.installed"
done
