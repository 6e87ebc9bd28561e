#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build and test the project.
# Runs as root. Idempotent: a second run checks and returns quickly.
#
# Debian 12 packages are installed into the system. What Debian 12 lacks or
# has too old is taken from Debian's later suites through a private apt
# configuration (own sources, lists and caches) derived from the machine's own
# Debian sources file, and unpacked or built into the dependency prefix; no
# trixie or sid package is ever installed into the system.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/env.sh
source "$here/env.sh"
export DEBIAN_FRONTEND=noninteractive

log() { echo "setup: $*" >&2; }

# Runs a long step with its output kept in a log: a line at least every 20
# seconds tells how far it is (the build tool's own [done/total] counter when
# it prints one), and a failure shows the end of the log.
long_step() { # what command...
  local what=$1 step_log
  shift
  mkdir -p "$TOVI_DEPS_DIR"
  step_log="$(mktemp "$TOVI_DEPS_DIR/step.XXXXXX.log")"
  local started=$SECONDS
  "$@" >"$step_log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for _ in {1..20}; do
      sleep 1
      kill -0 "$pid" 2>/dev/null || break
    done
    kill -0 "$pid" 2>/dev/null || break
    local counter
    counter="$(grep -o '^\[[0-9]*/[0-9]*\]' "$step_log" | tail -n 1 || true)"
    log "$what: $((SECONDS - started)) s${counter:+, $counter}"
  done
  if ! wait "$pid"; then
    log "$what failed; the end of its output:"
    tail -n 40 "$step_log" >&2
    rm -f "$step_log"
    exit 1
  fi
  rm -f "$step_log"
}

# --- Debian 12 packages --------------------------------------------------
system_packages=(
  g++ cmake ninja-build ccache pkg-config dpkg-dev python3 binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
  glslang-dev glslang-tools spirv-tools spirv-headers
  libfmt-dev libzydis-dev libzycore-dev libxxhash-dev libboost-dev
  libxbyak-dev libstb-dev robin-map-dev
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
  libxss-dev libxtst-dev libxinerama-dev libxkbcommon-dev libdbus-1-dev
  libudev-dev libasound2-dev libpulse-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  xvfb xauth xdotool x11-apps llvm-14 clang-14 clang-format-14 lld python3-xxhash
  fonts-dejavu-core
)

missing=()
for p in "${system_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  log "installing ${#missing[@]} Debian 12 packages: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=900 update -q
  apt-get -o DPkg::Lock::Timeout=900 install -y -q "${missing[@]}"
else
  log "Debian 12 packages present"
fi

# --- private apt configuration for later suites ----------------------------
mkdir -p "$TOVI_DEPS_DIR" "$TOVI_PREFIX" "$TOVI_DEPS_DIR/stamps"
apt_root="$TOVI_DEPS_DIR/apt"
work="$TOVI_DEPS_DIR/work"

source_file=/etc/apt/sources.list.d/debian.sources
list_file=/etc/apt/sources.list
[[ -f $source_file || -f $list_file ]] || { echo "setup: neither $source_file nor $list_file found (expected Debian 12 sources)" >&2; exit 1; }

# The machine's Debian sources as deb822 stanzas. Systems installed with the
# Debian 12 installer list them in sources.list, one line each; a line's
# options are dropped and each mirror is taken once.
machine_sources() {
  if [[ -f $source_file ]]; then cat "$source_file"; return; fi
  awk '$1 == "deb" { i = 2
      if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($i !~ /^(https?|ftp|file):/ || seen[$i]++) next
      printf "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n\n", $i, $(i + 1) }' "$list_file"
}

# Rewrites the machine's own Debian stanzas (not the security one) for another
# suite and source types.
derive_sources() { # suite types
  awk -v suite="$1" -v types="$2" 'BEGIN { RS = ""; FS = "\n" }
    { keep = 0
      for (i = 1; i <= NF; i++) if ($i ~ /^Suites:/ && $i !~ /security/) keep = 1
      if (!keep) next
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Suites:/) print "Suites: " suite
        else if ($i ~ /^Types:/) print "Types: " types
        else if ($i !~ /^#/) print $i
      }
      print ""
    }' < <(machine_sources)
}

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
  -o "Dir::Etc::Preferences=/dev/null"
  -o "Dir::Etc::PreferencesParts=$apt_root/preferences.d"
  -o "Dir::State::Lists=$apt_root/lists"
  -o "Dir::Cache=$apt_root/cache"
  -o "APT::Sandbox::User=root"
  # A mirror that serves a dated copy of the archive has sid's Release file
  # past its validity date; the lists are still checked against the keyring.
  -o "Acquire::Check-Valid-Until=false"
)

stamps=(vma-3.2.1 magic_enum-0.9.7 vulkan-headers-1.4.309 sdl3-3.2.10 imgui-1.92 ffx-fsr1-1.0.2)
for s in "${stamps[@]}"; do
  if [[ ! -f $TOVI_DEPS_DIR/stamps/$s ]]; then
    mkdir -p "$apt_root"/{sources.list.d,preferences.d,lists/partial,cache/archives/partial}
    derive_sources trixie "deb deb-src" > "$apt_root/sources.list.d/trixie.sources"
    # sid's sources with contrib too: gamescope, which carries the FSR 1
    # headers, is there.
    derive_sources sid "deb-src" | sed 's/^Components: main$/Components: main contrib/' \
      > "$apt_root/sources.list.d/sid.sources"
    long_step "reading the trixie and sid package lists (private apt state)" \
      apt-get "${apt_opts[@]}" update -q
    break
  fi
done

# First version of a binary package whose number starts with the wanted one.
binary_version() { # package wanted
  apt-cache "${apt_opts[@]}" madison "$1" | awk -F'|' -v want="$2" '
    $3 ~ /Packages/ { gsub(/ /, "", $2); if (index($2, want) == 1) { print $2; exit } }'
}

stamp() { echo "$TOVI_DEPS_DIR/stamps/$1"; }

# Downloads a binary .deb and unpacks it into a scratch folder; prints the folder.
unpack_deb() { # package wanted-version
  local ver; ver="$(binary_version "$1" "$2")"
  [[ -n $ver ]] || { echo "setup: $1 $2 is not in the trixie lists" >&2; exit 1; }
  local dir="$work/$1"
  rm -rf "$dir" && mkdir -p "$dir"
  log "downloading $1 $ver (trixie)"
  (cd "$dir" && apt-get "${apt_opts[@]}" download -q "$1=$ver" >/dev/null && dpkg -x ./*.deb root)
  echo "$dir/root"
}

# --- header packages: VMA, magic_enum, Vulkan headers ----------------------
if [[ ! -f $(stamp vma-3.2.1) ]]; then
  root="$(unpack_deb libvulkan-memory-allocator-dev 3.2.1)"
  cp -a "$root/usr/." "$TOVI_PREFIX/"
  touch "$(stamp vma-3.2.1)"; log "Vulkan Memory Allocator 3.2.1 unpacked"
fi
if [[ ! -f $(stamp magic_enum-0.9.7) ]]; then
  root="$(unpack_deb libmagicenum-dev 0.9.7)"
  cp -a "$root/usr/." "$TOVI_PREFIX/"
  touch "$(stamp magic_enum-0.9.7)"; log "magic_enum 0.9.7 unpacked"
fi
if [[ ! -f $(stamp vulkan-headers-1.4.309) ]]; then
  root="$(unpack_deb libvulkan-dev 1.4.309)"
  mkdir -p "$TOVI_PREFIX/vulkan-headers"
  cp -a "$root/usr/include/." "$TOVI_PREFIX/vulkan-headers/"
  touch "$(stamp vulkan-headers-1.4.309)"; log "Vulkan headers 1.4.309 unpacked"
fi

# --- source packages: SDL3 (trixie), Dear ImGui (sid) ----------------------
# Downloads and unpacks a source package (the wanted version when the lists
# have it, else the newest); sets src_dir to the unpacked tree and
# src_version to the version it is.
fetch_source() { # source-package wanted-version
  local dir="$work/src-$1"
  rm -rf "$dir" && mkdir -p "$dir"
  fetch() {
    cd "$dir"
    if [[ -n $2 ]] && apt-get "${apt_opts[@]}" source -q --download-only "$1=$2" 2>/dev/null; then :
    else apt-get "${apt_opts[@]}" source -q --download-only "$1"; fi
    dpkg-source --no-check -x ./*.dsc tree
  }
  long_step "downloading the $1 sources" fetch "$1" "$2"
  local dsc
  dsc="$(basename "$(ls "$dir"/*.dsc)" .dsc)"
  src_dir="$dir/tree"
  src_version="${dsc#*_}"
}

jobs="$(nproc)"
if [[ ! -f $(stamp sdl3-3.2.10) ]]; then
  fetch_source libsdl3 3.2.10+ds-1
  log "building SDL3 $src_version (source package libsdl3) into the prefix"
  long_step "configuring SDL3" \
    cmake -S "$src_dir" -B "$work/sdl3-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$TOVI_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_EXAMPLES=OFF \
    -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF -DSDL_PIPEWIRE=OFF -DSDL_JACK=OFF -DSDL_SNDIO=OFF \
    -DSDL_IBUS=OFF -DSDL_LIBURING=OFF -DSDL_RPATH=OFF
  long_step "building SDL3 $src_version" cmake --build "$work/sdl3-build" -j "$jobs"
  long_step "installing SDL3" cmake --install "$work/sdl3-build"
  touch "$(stamp sdl3-3.2.10)"; log "SDL3 $src_version built into the prefix"
fi

if [[ ! -f $(stamp imgui-1.92) ]]; then
  fetch_source imgui 1.92.2b+ds-1
  log "building Dear ImGui $src_version (source package imgui) into the prefix"
  long_step "configuring Dear ImGui" \
    cmake -S "$here/deps/imgui" -B "$work/imgui-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DIMGUI_SOURCE_DIR="$src_dir" -DCMAKE_INSTALL_PREFIX="$TOVI_PREFIX" \
    -DVULKAN_HEADERS_DIR="$TOVI_PREFIX/vulkan-headers"
  long_step "building Dear ImGui $src_version" cmake --build "$work/imgui-build" -j "$jobs"
  long_step "installing Dear ImGui" cmake --install "$work/imgui-build"
  touch "$(stamp imgui-1.92)"; log "Dear ImGui $src_version built into the prefix"
fi

# --- FSR 1 GLSL headers: ffx_a.h and ffx_fsr1.h (MIT) ----------------------
# Debian packages them on their own nowhere. gamescope's source package
# (sid, contrib) carries them in src/shaders, Godot's (sid, main) in
# thirdparty/amd-fsr; both are AMD's published FSR 1.0.2 files. They are
# taken from the first of the two that the archive serves, with their
# licence notice, into the prefix's include/ffx-fsr1.
# Takes the headers from one source package; fails (without stopping the
# script) when the archive does not serve it or it lacks them.
fsr1_from() { # source-package wanted-version folder-in-tree
  local dir="$work/src-$1" got
  rm -rf "$dir" && mkdir -p "$dir"
  (
    cd "$dir"
    if ! apt-get "${apt_opts[@]}" source -q --download-only "$1=$2" >/dev/null 2>&1 &&
       ! apt-get "${apt_opts[@]}" source -q --download-only "$1" >/dev/null 2>&1; then
      exit 1
    fi
    dpkg-source --no-check -x ./*.dsc tree >/dev/null
    [[ -f tree/$3/ffx_a.h && -f tree/$3/ffx_fsr1.h ]]
  ) || { log "no FSR 1 headers from the $1 sources"; return 1; }
  got="$(basename "$(ls "$dir"/*.dsc)" .dsc)"
  local dest="$TOVI_PREFIX/include/ffx-fsr1"
  rm -rf "$dest" && mkdir -p "$dest"
  cp "$dir/tree/$3/ffx_a.h" "$dir/tree/$3/ffx_fsr1.h" "$dest/"
  # The licence notice: the folder's own licence file where it has one,
  # else the notice at the top of ffx_a.h (the files carry it themselves).
  if [[ -f $dir/tree/$3/license.txt ]]; then
    cp "$dir/tree/$3/license.txt" "$dest/LICENSE.txt"
  else
    sed -n '/Copyright (c)/,/THE SOFTWARE\./p' "$dir/tree/$3/ffx_a.h" | head -n 16 |
      sed 's|^// \{0,1\}||' > "$dest/LICENSE.txt"
  fi
  echo "AMD FidelityFX Super Resolution 1.0.2 GLSL headers, from the Debian source package ${got/_/ } ($3)" \
    > "$dest/SOURCE.txt"
  rm -rf "$dir"
  log "FSR 1 headers taken from the $1 sources (${got#*_})"
}

if [[ ! -f $(stamp ffx-fsr1-1.0.2) ]]; then
  fsr1_from gamescope 3.16.24+ds-2 src/shaders || fsr1_from godot 4.6.3+ds-2 thirdparty/amd-fsr ||
    { echo "setup: no source package gave the FSR 1 headers" >&2; exit 1; }
  touch "$(stamp ffx-fsr1-1.0.2)"
fi

rm -rf "$work"
log "ready (dependency prefix: $TOVI_PREFIX)"
