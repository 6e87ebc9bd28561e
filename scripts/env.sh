# Shared locations of the build scripts; sourced, not run.
# TOVI_DEPS_DIR: the dependency cache folder (private apt state, the prefix).
# It lives outside the checkout by default so that fresh clones on the same
# machine (CI) find it; set it to keep it elsewhere.
: "${TOVI_DEPS_DIR:=${XDG_CACHE_HOME:-$HOME/.cache}/tovi-deps}"
: "${TOVI_PREFIX:=$TOVI_DEPS_DIR/prefix}"
: "${TOVI_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export TOVI_DEPS_DIR TOVI_PREFIX TOVI_BUILD_DIR
# The compiler cache, for every build script (the ThreadSanitizer build
# too): ccache may serve objects built with precompiled headers.
# Paths under the checkout are hashed relative to it, so several checkouts
# of the tree share one compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# Debug objects name their build folder; without this the folder is part of
# every cache key and no checkout ever hits another's objects (the debug
# info of a shared object then names the checkout that built it first).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Depend mode: a miss runs the compiler only. Otherwise ccache runs the
# preprocessor first (for a Vulkan test source 14 MB of text to write and
# hash, a quarter of the cost of its compile); the compiler's own dependency
# file (-MD, which every compile of the tree has) tells it the headers.
# CCACHE_NODEPEND=true turns it off.
if [[ -z ${CCACHE_NODEPEND:-} ]]; then
  export CCACHE_DEPEND="${CCACHE_DEPEND:-true}"
fi
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

