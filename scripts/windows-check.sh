#!/usr/bin/env bash
# Windows without Windows, in two parts:
#  1. compiles every source of the application and the stand-in server, and every test source
#     with a Windows branch, with mingw-w64 against the installed Qt headers (-fsyntax-only: a
#     typo, a wrong Win32 signature or a POSIX call outside the platform layer's #ifdefs fails);
#  2. builds the Qt-free Win32 layer's test program (tests/win32/) with mingw-w64 and runs it under
#     Wine, headless, in a throwaway Wine prefix under the build folder.
# Usage: scripts/windows-check.sh [BUILD_DIR]   (VELTO_JOBS: parallel compiles, default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
build="${1:-build}"
out="$(mkdir -p "$build" && cd "$build" && pwd)/windows-check"
rm -rf "$out"
mkdir -p "$out/moc" "$out/logs"
start=$SECONDS

# The POSIX thread model: Qt's and our headers use std::mutex and std::condition_variable, which
# the win32 thread model of Debian's mingw-w64 (GCC 12) lacks. Qt's own MinGW builds use it too.
CXX=x86_64-w64-mingw32-g++-posix
qt="$(pkg-config --variable=includedir Qt6Core)"

# Qt's headers are Linux's; for a Windows compiler they declare the Windows side themselves (the
# operating system is read from the compiler's own macros), so no shim is needed. They are system
# headers here, as for any Qt user, so only our code's warnings count.
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
       -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_NETWORK_LIB -DQT_MULTIMEDIA_LIB -DQT_TESTLIB_LIB
       -DSTANDIN_PATH='"ai00_server.exe"' -DCHILD_FIXTURE_PATH='"child_fixture.exe"'
       -DSPAWN_DRIVER_PATH='"spawn_driver.exe"' -DHISTORY_WRITER_PATH='"history_writer.exe"'
       -isystem "$qt")
for module in QtCore QtGui QtWidgets QtNetwork QtMultimedia QtTest; do flags+=(-isystem "$qt/$module"); done
flags+=(-Isrc -Itests -Istandin -Iengine/src -I"$out/moc")

# What ships, all of it, and the tests that have a Windows branch.
mapfile -t sources < <(git ls-files 'src/*.cpp' 'standin/*.cpp' 'engine/src/*.cpp' | grep -v '^standin/test/'; \
                       git grep -l '_WIN32' -- 'tests/*.cpp')
# The moc output some sources include at their end is not there without a build: an empty
# stand-in is enough to check the source itself.
git grep -ho '#include "[^"]*\.moc"' -- "${sources[@]}" | sed 's/.*"\(.*\)"/\1/' | while read -r moc; do
  : >"$out/moc/$moc"
done

echo "compiling ${#sources[@]} sources for Windows ($CXX -fsyntax-only)"
export CXX out
export FLAGS="${flags[*]@Q}"
if ! printf '%s\0' "${sources[@]}" | xargs -0 -n1 -P "${VELTO_JOBS:-2}" bash -c '
    eval "flags=($FLAGS)"
    log="$out/logs/$(echo "$1" | tr / _).log"
    # The engine'"'"'s vector kernels are built with their instruction sets, as CMake builds them.
    extra=()
    case "$1" in
      *KernelsAvx2.cpp) extra=(-mavx2 -mfma -mf16c) ;;
      *KernelsVnni.cpp) extra=(-mavx2 -mfma -mf16c -mavx512f -mavx512vl -mavx512bw -mavx512vnni -mavx512dq) ;;
    esac
    "$CXX" "${flags[@]}" "${extra[@]}" "$1" >"$log" 2>&1 || { echo "FAILED: $1"; exit 1; }' _; then
  for log in "$out"/logs/*.log; do [ -s "$log" ] && { echo "--- $log"; head -n 40 "$log"; }; done
  echo "windows-check: a source does not compile for Windows"
  exit 1
fi
echo "all ${#sources[@]} compile ($((SECONDS - start)) s)"

# The Win32 layer for real: a static test program (no DLLs to find) run under Wine.
"$CXX" -std=c++20 -O1 -Wall -Wextra -Werror -static -Isrc \
  tests/win32/tst_win32native.cpp src/platform/Win32Native.cpp -lshell32 -lwinmm \
  -o "$out/tst_win32native.exe"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: creating the prefix would otherwise ask to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The Wine server of this prefix, and whatever still runs in it, ends with the script.
trap 'timeout 30 wineserver -k >/dev/null 2>&1 || true' EXIT
echo "running the Win32 test program under Wine"
status=0
timeout -k 10 240 wine "$out/tst_win32native.exe" 2>"$out/wine.log" || status=$?
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "the Win32 test program did not finish within 240 s"
  echo "--- wine's own output"
  tail -n 40 "$out/wine.log"
  echo "windows-check: the Win32 test program failed"
  exit 1
fi
echo "windows-check passed ($((SECONDS - start)) s)"
