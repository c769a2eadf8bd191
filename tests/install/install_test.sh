#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what was installed, and
# builds a tiny C consumer against it twice, with pkg-config and with
# find_package, then runs both and the installed host.
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR CC LIBDIR INCLUDEDIR BINDIR [SANITIZER_FLAGS [PYTHON PYTHON_DIR]]
# (PYTHON and PYTHON_DIR given when the build has the Python module.)
set -euo pipefail

cmake=$1 build=$2 source=$3 cc=$4 libdir=$5 includedir=$6 bindir=$7 san=${8:-} python=${9:-} pydir=${10:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowin-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
consumer=$source/tests/install/consumer

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}

lib=$prefix/$libdir
[ -f "$lib/libtallowin_regex.so.1.0.0" ] && [ ! -L "$lib/libtallowin_regex.so.1.0.0" ] ||
    fail "the library file is missing"
[ "$(readlink "$lib/libtallowin_regex.so.1")" = libtallowin_regex.so.1.0.0 ] ||
    fail "libtallowin_regex.so.1 does not point at the library"
[ "$(readlink "$lib/libtallowin_regex.so")" = libtallowin_regex.so.1 ] ||
    fail "libtallowin_regex.so does not point at the SONAME link"
readelf -d "$lib/libtallowin_regex.so.1.0.0" | grep -q 'Library soname: \[libtallowin_regex.so.1\]' ||
    fail "the SONAME is not libtallowin_regex.so.1"
cmp -s "$source/include/tallowin_regex.h" "$prefix/$includedir/tallowin_regex.h" ||
    fail "the installed header differs"
for f in TallowinRegexConfig.cmake TallowinRegexConfigVersion.cmake TallowinRegexTargets.cmake; do
    [ -f "$lib/cmake/TallowinRegex/$f" ] || fail "$f is missing"
done
[ -f "$lib/pkgconfig/tallowin_regex.pc" ] || fail "tallowin_regex.pc is missing"

# 1. pkg-config
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion tallowin_regex)" = 1.0.0 ] || fail "pkg-config version"
[ "$(pkg-config --variable=libdir tallowin_regex)" = "$lib" ] || fail "pkg-config libdir"
read -r -a flags <<<"$(pkg-config --cflags --libs tallowin_regex)"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $san "$consumer/consumer.c" "${flags[@]}" \
    -Wl,-rpath,"$(pkg-config --variable=libdir tallowin_regex)" -o "$work/consumer_pc" ||
    fail "the pkg-config build failed"
[ "$("$work/consumer_pc")" = "consumer ok" ] || fail "the pkg-config consumer failed"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $san "$consumer/compiled_host.c" "${flags[@]}" \
    -Wl,-rpath,"$(pkg-config --variable=libdir tallowin_regex)" -o "$work/compiled_host_pc" ||
    fail "the pkg-config build of the compiled-pattern host failed"
[ "$("$work/compiled_host_pc")" = "compiled host ok" ] || fail "the pkg-config compiled-pattern host failed"

# 2. find_package
"$cmake" -S "$consumer" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "find_package configure failed"; }
"$cmake" --build "$work/cmake_build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the find_package build failed"; }
[ "$("$work/cmake_build/consumer")" = "consumer ok" ] || fail "the find_package consumer failed"
[ "$("$work/cmake_build/compiled_host")" = "compiled host ok" ] || fail "the find_package compiled-pattern host failed"

# 3. the installed host finds the installed library by itself
[ "$("$prefix/$bindir/tallowin" test --json b --text abc)" = \
  '{"matches":[{"start":1,"end":2,"text":"b","groups":[]}]}' ] || fail "the installed tallowin failed"
loaded=$(ldd "$prefix/$bindir/tallowin" | awk '/libtallowin_regex/ { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$lib/libtallowin_regex.so.1")" ] ||
    fail "the installed tallowin loads '$loaded', not the installed library"

# 4. the installed Python module, from a plain interpreter and its own folder
if [ -n "$python" ]; then
    got=$(cd "$work" && PYTHONPATH="$prefix/$pydir" "$python" -c \
        'import tallowin; print([m.span() for m in tallowin.compile(r"(\w+)@(\w+)\.com").finditer("a@b.com x@y.com")])') ||
        fail "the installed Python module does not import"
    [ "$got" = "[(0, 7), (8, 15)]" ] || fail "the installed Python module answered $got"
fi

echo "install test passed"
