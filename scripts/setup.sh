#!/usr/bin/env bash
# Installs the Debian packages that a build needs and that are missing, and
# nothing else. The README's run command and scripts/test.sh call it; when
# everything is there it only checks and prints nothing.
#
#   bash scripts/setup.sh                 the native build (the run command)
#   bash scripts/setup.sh linux win32     what these test legs need
#   bash scripts/setup.sh all             every leg and the benchmarks
#
# Legs: linux linux-asan linux-tsan linux-clang win32 win64 fuzz bench (bench: the benchmarks
# of scripts/bench.sh; the linux leg builds them too).
#
# As root it installs through apt-get (adding the i386 architecture first
# when wine32 is missing). Otherwise it prints what is missing and the
# command that installs it, and exits 2. On a system without dpkg it cannot
# tell what is there: it prints what the build needs and exits 0, leaving
# the word to CMake. Exits 2 when the installation fails or a leg is unknown.
set -uo pipefail

# What each part needs, and why:
#   build:  cmake, ninja and g++ build everything; pkg-config checks the
#           installed taskhistory.pc; googletest (its source, built with each
#           leg) runs the unit tests; CLI11 and nlohmann-json are the
#           header-only parsers of taskhist's command line and JSON;
#           python3's gbk codec is the reference of the tool's GBK tests;
#           python3-pytest runs the tests of the Python module (python/);
#           clang-format checks the code's format (the linux leg's case
#           clang_format).
#   win32:  MinGW-w64 (POSIX threads) compiles the 32-bit DLL, its binutils
#           and tools give windres, dlltool and objdump; wine runs the tests;
#           llvm's llvm-dlltool writes taskhistory.lib in the short import
#           format that an MSVC link with /SAFESEH takes, and clang and lld
#           build the test host that links it as Visual Studio would.
#   win64:  the same for the 64-bit DLL: MinGW-w64 x86_64 (POSIX threads)
#           and its binutils, and wine64, which runs 64-bit programs.
#   fuzz:   clang and its runtime give libFuzzer and the sanitizers.
#   linux-clang: clang, for its thread-safety analysis of the locking.
#   bench:  Google Benchmark and SQLite, the benchmarks' harness and the
#           store they are compared with.
#   crash:  strace records the system calls of the crash check's sessions
#           (tests/crashcheck, a case of the linux and linux-clang legs).
#   view:   chromium runs the pages of taskhist view headless, driven by
#           puppeteer-core (tests/view, cases of the linux leg) under node;
#           node and npm come from Debian where the machine has none, and
#           puppeteer-core from npm into ~/.cache/taskhistory-node, outside
#           the sources (no browser of its own: PUPPETEER_SKIP_DOWNLOAD).
PKG_BUILD=(cmake ninja-build g++ pkg-config googletest libcli11-dev nlohmann-json3-dev python3
  python3-pytest python3-pip python3-setuptools python3-wheel clang-format)
PKG_WIN32=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-tools wine wine32:i386 llvm clang lld)
PKG_WIN64=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 llvm clang lld)
PKG_FUZZ=(clang libclang-rt-14-dev)
PKG_BENCH=(libbenchmark-dev libsqlite3-dev)
PKG_CRASH=(strace)
PKG_VIEW=(chromium)
command -v node >/dev/null 2>&1 || PKG_VIEW+=(nodejs)
command -v npm >/dev/null 2>&1 || PKG_VIEW+=(npm)
# The last puppeteer-core that runs on node 18 and 20 (Debian 12's and
# others').
PUPPETEER_CORE=puppeteer-core@24.43.1
NODE_CACHE=$HOME/.cache/taskhistory-node

wanted=()
want_puppeteer=""
add_leg() {
  case "$1" in
    linux) wanted+=("${PKG_BUILD[@]}" "${PKG_BENCH[@]}" "${PKG_CRASH[@]}" "${PKG_VIEW[@]}") want_puppeteer=1 ;;
    linux-asan | linux-tsan) wanted+=("${PKG_BUILD[@]}") ;;
    win32) wanted+=("${PKG_BUILD[@]}" "${PKG_WIN32[@]}") ;;
    win64) wanted+=("${PKG_BUILD[@]}" "${PKG_WIN64[@]}") ;;
    linux-clang) wanted+=("${PKG_BUILD[@]}" "${PKG_FUZZ[@]}" "${PKG_CRASH[@]}") ;;
    fuzz) wanted+=("${PKG_BUILD[@]}" "${PKG_FUZZ[@]}") ;;
    bench) wanted+=("${PKG_BUILD[@]}" "${PKG_BENCH[@]}") ;;
    all) wanted+=("${PKG_BUILD[@]}" "${PKG_WIN32[@]}" "${PKG_WIN64[@]}" "${PKG_FUZZ[@]}" "${PKG_BENCH[@]}" "${PKG_CRASH[@]}" "${PKG_VIEW[@]}") want_puppeteer=1 ;;
    *)
      echo "setup.sh: unknown leg '$1' (legs: linux linux-asan linux-tsan linux-clang win32 win64 fuzz bench all)" >&2
      exit 2
      ;;
  esac
}

if [ "$#" -eq 0 ]; then
  wanted=("${PKG_BUILD[@]}")
else
  for leg in "$@"; do add_leg "$leg"; done
fi
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++')

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup.sh: no dpkg/apt-get here, so the packages cannot be checked." >&2
  echo "setup.sh: the build needs (Debian names): ${wanted[*]}" >&2
  exit 0
fi

# One query for all of them; a package that dpkg does not know at all is
# missing too.
installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' 2>/dev/null |
  awk '$2 ~ /^ii/ {print $1}')
is_installed() {  # package, possibly with :arch
  local p=$1
  grep -qxF -- "$p" <<<"$installed" && return 0
  # Packages of the native architecture are listed without it.
  case "$p" in
    *:*) [ "${p#*:}" = "$(dpkg --print-architecture)" ] && grep -qxF -- "${p%%:*}" <<<"$installed" ;;
    *) grep -qxF -- "$p:$(dpkg --print-architecture)" <<<"$installed" ;;
  esac
}

# puppeteer-core for the browser tests, when a leg wants it and it is not
# there yet; then exits with $1. Without it those tests skip and say why,
# so that a registry out of reach stops nothing else.
finish() {
  local dir=$NODE_CACHE/node_modules/puppeteer-core
  if [ -n "$want_puppeteer" ] && [ ! -f "$dir/package.json" ]; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "setup.sh: npm is missing, so $PUPPETEER_CORE cannot be installed; the browser tests of taskhist view will skip" >&2
    else
      echo "== installing $PUPPETEER_CORE into $NODE_CACHE"
      if ! mkdir -p "$NODE_CACHE" || ! PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$NODE_CACHE" \
        --no-audit --no-fund --no-save --loglevel=error "$PUPPETEER_CORE"; then
        echo "setup.sh: installing $PUPPETEER_CORE failed; the browser tests of taskhist view will skip" >&2
      fi
    fi
  fi
  exit "$1"
}

missing=()
for p in "${wanted[@]}"; do
  is_installed "$p" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && finish 0

needs_i386=""
case " ${missing[*]} " in *":i386 "*) dpkg --print-foreign-architectures | grep -qx i386 || needs_i386=1 ;; esac

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "setup.sh: install them as root with:" >&2
  [ -n "$needs_i386" ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 2
fi

echo "== installing: ${missing[*]}"
# Another apt or dpkg run may hold the lock (a fresh machine often runs
# one): wait for it rather than fail.
APT=(apt-get -q -o DPkg::Lock::Timeout=900)
if [ -n "$needs_i386" ]; then
  dpkg --add-architecture i386 || { echo "setup.sh: could not add the i386 architecture" >&2; exit 2; }
fi
if ! "${APT[@]}" update ||
  ! DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y --no-install-recommends "${missing[@]}"; then
  echo "setup.sh: installing ${missing[*]} failed" >&2
  exit 2
fi
finish 0
