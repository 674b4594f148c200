#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need,
# and the pinned real peers the tests check against. Does nothing when all of
# them are present; safe to run again.
set -euo pipefail

PACKAGES=(
  # toolchain
  clang-19 lld-19 libclang-rt-19-dev llvm-19 cmake ninja-build ccache make pkg-config git binutils patch curl xz-utils
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libsodium-dev libsqlite3-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev
  # shared utilities: HTTP client, media tools
  libcurl4-openssl-dev ffmpeg
  # linear-time regular expressions (skill verification)
  libre2-dev
  # Unicode-aware regular expressions with a match limit (presentation of agent text)
  libpcre2-dev
  # trace export over gRPC
  libgrpc++-dev
  # raster image codecs
  libpng-dev libjpeg-dev libgif-dev libwebp-dev
  # link host names (IDNA) and page encodings
  libidn2-dev libicu-dev
  # Markdown with the GitHub extensions (message previews)
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # explainer video scenes: SVG drawing, text shaping on the built-in font
  librsvg2-dev libcairo2-dev libpango1.0-dev libfontconfig-dev
  # phone renditions of SVG images draw text with the system's fonts
  fonts-dejavu-core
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
  # the release program's headless start in CI looks for its window (xwininfo)
  x11-utils
  # the database tests follow the advice for a linked database as written,
  # which has SQLite's own command make the copy
  sqlite3
  # a locale with a decimal comma (generated below): the explainer animation's
  # numbers must not follow the locale, and a test checks that
  locales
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

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# de_DE.UTF-8, listed in /etc/locale.gen so that the locales package's own
# regeneration (on its upgrades) keeps it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "Generating the de_DE.UTF-8 locale"
  if grep -qE '^[# ]*de_DE\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    $SUDO sed -i -E 's/^[# ]*(de_DE\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  else
    echo "de_DE.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi

# A peer the tests need that could not be installed: under CI (CI=true) the
# run stops here, elsewhere its tests skip and say so.
peer_missing() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "error: $1" >&2
    exit 1
  fi
  echo "warning: $1; its tests will skip" >&2
}

# The real Codex app-server, a peer the agent tests check the start against
# once. Project-local and pinned by exact version and integrity: scripts/codex
# holds its package-lock.json, which `npm ci` follows exactly and checks each
# tarball's sha512 against. No package's install script runs (the pinned
# packages have none: the platform binary is a package of its own, chosen by
# npm through the optional dependencies' os and cpu).
CODEX_LOCK_DIR="$(cd "$(dirname "$0")" && pwd)/codex"
CODEX_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/codex"
CODEX_MARKER="$(sha256sum "$CODEX_LOCK_DIR/package-lock.json" | cut -c1-16)"
if [[ "$(cat "$CODEX_DIR/.installed" 2>/dev/null)" != "$CODEX_MARKER" ]]; then
  if command -v npm >/dev/null; then
    echo "Installing the pinned @openai/codex into $CODEX_DIR"
    # Made beside and swapped in whole: a failed install leaves the old one.
    staging="$CODEX_DIR.new"
    rm -rf "$staging"
    mkdir -p "$staging"
    cp "$CODEX_LOCK_DIR/package.json" "$CODEX_LOCK_DIR/package-lock.json" "$staging/"
    # npm leaves out an optional dependency it cannot install, even one whose
    # tarball fails its integrity check, and still succeeds: the platform
    # binary must be there and answer with the pinned version.
    codex_version=$(node -p 'require(process.argv[1]).dependencies["@openai/codex"]' "$CODEX_LOCK_DIR/package.json")
    codex_bin=""
    if npm ci --prefix "$staging" --ignore-scripts --no-audit --no-fund >/dev/null; then
      codex_bin=$(compgen -G "$staging/node_modules/@openai/codex-linux-*/vendor/*/bin/codex" | head -n 1 || true)
    fi
    if [[ -n "$codex_bin" && "$("$codex_bin" --version 2>/dev/null)" == "codex-cli $codex_version" ]]; then
      echo "$CODEX_MARKER" > "$staging/.installed"
      rm -rf "$CODEX_DIR"
      mv "$staging" "$CODEX_DIR"
    else
      rm -rf "$staging"
      peer_missing "@openai/codex@$codex_version and its binary for this machine could not be installed"
    fi
  else
    peer_missing "npm is missing, so the real Codex app-server cannot be installed"
  fi
fi

# The tree-sitter runtime and the grammars that find code nested in string
# literals, as pinned npm tarballs unpacked into a git-ignored folder. Only
# `npm pack --ignore-scripts` runs: no package's install script (several would
# fetch tools or build Node.js bindings we do not use). The build compiles
# their generated C sources itself (cmake/TreeSitter.cmake).
TREE_SITTER_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/tree-sitter"
# Each package with the sha512 digest of its registry tarball: a tarball that
# does not match is refused, so the build compiles only the code pinned here.
TREE_SITTER_PACKAGES=(
  "tree-sitter@0.25.1 sha512-mrcEdkYtHfrK1A6fs3O6FxkBo0Qig5XUXqHhxUOQu0bmPo00QF4XaSx4edpazdHwxnSCjlGKGgIqWdaN4dvTLA=="
  "tree-sitter-bash@0.25.1 sha512-7hMytuYIMoXOq24yRulgIxthE9YmggZIOHCyPTTuJcu6EU54tYD+4G39cUb28kxC6jMf/AbPfWGLQtgPTdh3xw=="
  "tree-sitter-c@0.24.1 sha512-lkYwWN3SRecpvaeqmFKkuPNR3ZbtnvHU+4XAEEkJdrp3JfSp2pBrhXOtvfsENUneye76g889Y0ddF2DM0gEDpA=="
  "tree-sitter-c-sharp@0.23.5 sha512-xJGOeXPMmld0nES5+080N/06yY6LQi+KWGWV4LfZaZe6srJPtUtfhIbRSN7EZN6IaauzW28v6W4QHFwmeUW6HQ=="
  "tree-sitter-cpp@0.23.4 sha512-qR5qUDyhZ5jJ6V8/umiBxokRbe89bCGmcq/dk94wI4kN86qfdV8k0GHIUEKaqWgcu42wKal5E97LKpLeVW8sKw=="
  "tree-sitter-css@0.25.0 sha512-FRc9R8ePrwJiUhZsuZ/wcFQ3K8Z+9yCgDrrUjuYswGWlN89UvcB9vslTUGZElQWGwhS8sUw3/r2n4lpb2sxT4Q=="
  "tree-sitter-elixir@0.3.5 sha512-xozQMvYK0aSolcQZAx2d84Xe/YMWFuRPYFlLVxO01bM2GITh5jyiIp0TqPCQa8754UzRAI7A83hZmfiYub5TZQ=="
  "tree-sitter-go@0.25.0 sha512-APBc/Dq3xz/e35Xpkhb1blu5UgW+2E3RyGWawZSCNcbGwa7jhSQPS8KsUupuzBla8PCo8+lz9W/JDJjmfRa2tw=="
  "tree-sitter-haskell@0.23.1 sha512-qG4CYhejveu9DLMLEGBz/n9/TTeGSFLC6wniwOgG6m8/v7Dng8qR0ob0EVG7+XH+9WiOxohpGA23EhceWuxY4w=="
  "tree-sitter-html@0.23.2 sha512-TN+l+7cCeLx9db/1RhRSqMAZO/266Oh2BHb8J8hMSSFLuzYvFTYP/UnD3S0mny5awzw05KzFNgu2vnwzN9wVJg=="
  "tree-sitter-java@0.23.5 sha512-Yju7oQ0Xx7GcUT01mUglPP+bYfvqjNCGdxqigTnew9nLGoII42PNVP3bHrYeMxswiCRM0yubWmN5qk+zsg0zMA=="
  "tree-sitter-json@0.24.8 sha512-Tc9ZZYwHyWZ3Tt1VEw7Pa2scu1YO7/d2BCBbKTx5hXwig3UfdQjsOPkPyLpDJOn/m1UBEWYAtSdGAwCSyagBqQ=="
  "tree-sitter-julia@0.23.1 sha512-3vShY0GIu8ajR6hXzE0pyUk6kkfg4pGx3Bfzm6lGmR9aC3fe+LgoBMlaFJ7JY+t0fNFccc77J8HVP67ukuDMxQ=="
  "tree-sitter-kotlin@0.3.8 sha512-A4obq6bjzmYrA+F0JLLoheFPcofFkctNaZSpnDd+GPn1SfVZLY4/GG4C0cYVBTOShuPBGGAOPLM1JWLZQV4m1g=="
  "tree-sitter-perl@1.2.1 sha512-7apySzcXNopsBPqOBl0Gr6y5tcjrDlJFPVJLjKxAZWljrcsWSmSCKSYpj0De2OmUBWM8tMyhiRexiQz3/wFchQ=="
  "tree-sitter-php@0.24.2 sha512-zwgAePc/HozNaWOOfwRAA+3p8yhuehRw8Fb7vn5qd2XjiIc93uJPryDTMYTSjBRjVIUg/KY6pM3rRzs8dSwKfw=="
  "tree-sitter-powershell@0.26.4 sha512-5RwNW/qN/cKArZY0znvTOG+OWSau7Agel5K0A8KQ5Nubw/4SyZ5KC02RKCaYcA2ur5UQ8esyxe9+6yXup2MXkw=="
  "tree-sitter-python@0.25.0 sha512-eCmJx6zQa35GxaCtQD+wXHOhYqBxEL+bp71W/s3fcDMu06MrtzkVXR437dRrCrbrDbyLuUDJpAgycs7ncngLXw=="
  "tree-sitter-ruby@0.23.1 sha512-d9/RXgWjR6HanN7wTYhS5bpBQLz1VkH048Vm3CodPGyJVnamXMGb8oEhDypVCBq4QnHui9sTXuJBBP3WtCw5RA=="
  "tree-sitter-rust@0.24.0 sha512-NWemUDf629Tfc90Y0Z55zuwPCAHkLxWnMf2RznYu4iBkkrQl2o/CHGB7Cr52TyN5F1DAx8FmUnDtCy9iUkXZEQ=="
  "tree-sitter-swift@0.7.1 sha512-pneKVTuGamaBsqqqfB9BvNQjktzh/0IVPR54jLB5Fq/JTDQwYHd0Wo6pVyZ5jAYpbztzq+rJ/rpL9ruxTmSoKw=="
  "tree-sitter-typescript@0.23.2 sha512-e04JUUKxTT53/x3Uq1zIL45DoYKVfHH4CZqwgZhPg5qYROl5nQjV+85ruFzFGZxu+QeFVbRTPDRnqL9UbU4VeA=="
  "@tree-sitter-grammars/tree-sitter-lua@0.4.1 sha512-EwagFaU6ZveVk18/Y8qUhZkkiBKnQ7dSCHbm//TUroLVKy3i1rOYGy/cNHtSkAb1eDvS1HhCLybH2S541Cya/g=="
  "@tree-sitter-grammars/tree-sitter-toml@0.7.0 sha512-873Kl518Qm5ghbWadISY41rwFjee0v+2bU4twwvAw2VAJcWwj2vBo3F3hOCXfbqHaFiqc4qh6eLhkMl2YZJS0g=="
  "@tree-sitter-grammars/tree-sitter-yaml@0.7.1 sha512-AynBwkIoQCTgjDR33bDUp9Mqq+YTco0is3n5hRApMqG9of/6A4eQsfC1/uSEeHSUyMQSYawcAWamsexnVpIP4Q=="
  "@derekstride/tree-sitter-sql@0.3.11 sha512-YRtTXVWK4n7/3BUGchhGcW/IF1u2ldR2fd0t3Uw7ymbGXcRfiG3v1T6N43jQKXz2LwN+Nx+Ab96T0HtusBVH9g=="
  "@eagleoutice/tree-sitter-r@1.1.2 sha512-HR0RyoI5uxcfsdZvTMqSM8GJyGo6DQTkfdgqygQ6N+D0KQObRH4RxYgBZ6ePsGq/36RBAqv8y0NeQvAFL2N4dQ=="
)
# A package with a file in scripts/patches (named after the package folder)
# gets that patch applied: fixes to the grammars' own code that the pinned
# versions lack. The patch's digest is part of what is recorded as installed,
# so a changed patch unpacks the package afresh.
PATCH_DIR="$(cd "$(dirname "$0")" && pwd)/patches"
for entry in "${TREE_SITTER_PACKAGES[@]}"; do
  spec="${entry% *}"
  integrity="${entry#* }"
  name="${spec%@*}"
  dir="$TREE_SITTER_DIR/${name##*/}"
  patch_file="$PATCH_DIR/${name##*/}.patch"
  marker="$spec"
  if [[ -f "$patch_file" ]]; then marker="$spec patch $(sha256sum "$patch_file" | cut -c1-16)"; fi
  if [[ "$(cat "$dir/.installed" 2>/dev/null)" == "$marker" ]]; then continue; fi
  echo "Fetching $spec into $dir"
  work=$(mktemp -d)
  tarball=$(cd "$work" && npm pack --silent --ignore-scripts "$spec" | tail -n 1)
  expected=$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  actual=$(sha512sum "$work/$tarball" | cut -d' ' -f1)
  if [[ "$actual" != "$expected" ]]; then
    echo "error: $spec does not match its pinned digest; refusing it" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$work/$tarball" -C "$dir" --strip-components=1 --no-same-owner
  rm -rf "$work"
  if [[ -f "$patch_file" ]]; then
    echo "Patching $spec with ${patch_file##*/}"
    patch -s -p1 -d "$dir" < "$patch_file"
  fi
  echo "$marker" > "$dir/.installed"
done

# gumbo, the HTML parser, from Debian's own source package of 0.10.1 with
# Debian's patches, then ours (scripts/patches/gumbo-parser.patch): the
# parse follows today's rules where 0.10.1 follows older ones (dialog and
# search, a noscript read with scripting on, isindex, the end tag of a
# formatting element inside a special one, the customizable select, menuitem,
# the errors gumbo predates). The build compiles its C sources
# itself (CMakeLists.txt). Each file with its pinned sha256 digest (those of
# the package's signed .dsc): a file that does not match is refused.
GUMBO_VERSION=0.10.1+dfsg-5
GUMBO_URL=http://deb.debian.org/debian/pool/main/g/gumbo-parser
GUMBO_FILES=(
  "gumbo-parser_0.10.1+dfsg.orig.tar.gz bc03dfa4eeb959b9b1424c11c9450493774b575331e2b24d87aff39dee8c3594"
  "gumbo-parser_0.10.1+dfsg-5.debian.tar.xz e0bf2b85d8721c3909dd76862ee02845832fe8fd854580789d34761f45e8c5da"
)
GUMBO_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/gumbo-parser"
GUMBO_PATCH="$PATCH_DIR/gumbo-parser.patch"
GUMBO_MARKER="$GUMBO_VERSION patch $(sha256sum "$GUMBO_PATCH" | cut -c1-16)"
if [[ "$(cat "$GUMBO_DIR/.installed" 2>/dev/null)" != "$GUMBO_MARKER" ]]; then
  echo "Fetching gumbo-parser $GUMBO_VERSION into $GUMBO_DIR"
  work=$(mktemp -d)
  for entry in "${GUMBO_FILES[@]}"; do
    file="${entry% *}"
    expected="${entry#* }"
    curl -sSfL -o "$work/$file" "$GUMBO_URL/$file"
    if [[ "$(sha256sum "$work/$file" | cut -d' ' -f1)" != "$expected" ]]; then
      echo "error: $file does not match its pinned digest; refusing it" >&2
      rm -rf "$work"
      exit 1
    fi
  done
  rm -rf "$GUMBO_DIR"
  mkdir -p "$GUMBO_DIR"
  tar -xzf "$work/gumbo-parser_0.10.1+dfsg.orig.tar.gz" -C "$GUMBO_DIR" --strip-components=1 --no-same-owner
  tar -xJf "$work/gumbo-parser_0.10.1+dfsg-5.debian.tar.xz" -C "$GUMBO_DIR" --no-same-owner
  rm -rf "$work"
  while read -r debian_patch; do
    [[ -z "$debian_patch" || "$debian_patch" == \#* ]] && continue
    patch -s -p1 -d "$GUMBO_DIR" < "$GUMBO_DIR/debian/patches/$debian_patch"
  done < "$GUMBO_DIR/debian/patches/series"
  echo "Patching gumbo-parser with ${GUMBO_PATCH##*/}"
  patch -s -p1 -d "$GUMBO_DIR" < "$GUMBO_PATCH"
  echo "$GUMBO_MARKER" > "$GUMBO_DIR/.installed"
fi
