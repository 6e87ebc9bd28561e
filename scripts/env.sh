# Shared locations of the build scripts; sourced, not run.
# TOVI_DEPS_DIR: the dependency cache folder (private apt state, the prefix).
# It lives outside the checkout by default so that fresh clones on the same
# machine (CI) find it; set it to keep it elsewhere.
: "${TOVI_DEPS_DIR:=${XDG_CACHE_HOME:-$HOME/.cache}/tovi-deps}"
: "${TOVI_PREFIX:=$TOVI_DEPS_DIR/prefix}"
: "${TOVI_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export TOVI_DEPS_DIR TOVI_PREFIX TOVI_BUILD_DIR
