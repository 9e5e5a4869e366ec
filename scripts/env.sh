# Sourced by build.sh and test.sh: the compiler cache settings that let a fresh
# clone in another folder reuse earlier object files.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/kelm-ccache}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-15G}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/kelm-ccache"
preset="${KELM_PRESET:-dev}"
case "$preset" in
  dev) build_dir="$root/build" ;;
  *) build_dir="$root/build-$preset" ;;
esac
