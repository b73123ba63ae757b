#!/usr/bin/env bash
# Installs a built tree the way users do and uses the result, in a temporary
# folder removed at exit:
#   check_install.sh native BUILD_DIR LIBDIR
#     `cmake --install` into a fresh prefix, checks the installed files, then
#     builds consumer.c against it twice, with pkg-config and with
#     find_package(vaduz_u), and runs both programs.
#   check_install.sh python BUILD_DIR LIBDIR PYTHON
#     `cmake --install` into a virtual environment, `pip install` of python/
#     into it (Debian's pip, no build isolation, no index), then checks that
#     the installed package finds the installed library through its prefix;
#     then `pip install --target` of a package carrying its own copy, found
#     through its own folder, and $VADUZ_LIB overriding both.
# LIBDIR is the build's CMAKE_INSTALL_LIBDIR.  Environment:
#   VADUZ_CONSUMER_FLAGS  compile and link flags for the consumers (the
#                         sanitizers the library was built with);
#   VADUZ_PRELOAD         LD_PRELOAD for interpreters that load the library.
# Exits 77 (a skip for CTest) when a tool the check needs is missing, after
# saying which Debian package provides it.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
libdir=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vaduz-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
read -r -a flags <<<"${VADUZ_CONSUMER_FLAGS:-}"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
step() { echo "== $*"; }

native() {
  local prefix=$tmp/prefix
  step "cmake --install $build --prefix $prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  # Exactly the public files: no internal header or archive; the one tool
  # is the checkpoint writer the Python package uses.
  local want got extra=()
  # The Python host's SQLite reader, installed beside the library when built.
  [ -f "$build/vaduz_sqlite.so" ] && extra+=("$libdir/vaduz_sqlite.so")
  want=$(printf '%s\n' bin/vaduz-make-checkpoint include/vaduz_u.h "$libdir/vaduz_u.so" \
    "${extra[@]}" \
    "$libdir/cmake/vaduz_u/vaduz_uConfig.cmake" \
    "$libdir/cmake/vaduz_u/vaduz_uConfigVersion.cmake" \
    "$libdir/cmake/vaduz_u/vaduz_uTargets-CONFIG.cmake" \
    "$libdir/cmake/vaduz_u/vaduz_uTargets.cmake" \
    "$libdir/pkgconfig/vaduz_u.pc" | sort)
  got=$(cd "$prefix" && find . -type f | sed 's|^\./||; s|vaduz_uTargets-.*\.cmake$|vaduz_uTargets-CONFIG.cmake|' | sort)
  [ "$got" = "$want" ] || fail "installed files differ from the expected list:
$(diff <(echo "$want") <(echo "$got") || true)"

  step "find_package(vaduz_u) consumer"
  cmake -S "$here" -B "$tmp/cmake-consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror ${flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
  cmake --build "$tmp/cmake-consumer" >/dev/null
  # No LD_LIBRARY_PATH: CMake records the imported library's folder.
  "$tmp/cmake-consumer/consumer"

  step "pkg-config consumer"
  command -v pkg-config >/dev/null ||
    skip "pkg-config is not installed (apt-get install pkg-config); the find_package consumer passed"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  local cflags libs pclibdir
  cflags=$(pkg-config --cflags vaduz_u)
  libs=$(pkg-config --libs vaduz_u)
  pclibdir=$(pkg-config --variable=libdir vaduz_u)
  [ "$(realpath "$pclibdir")" = "$(realpath "$prefix/$libdir")" ] ||
    fail "the .pc file's libdir $pclibdir is not $prefix/$libdir"
  # shellcheck disable=SC2086  # pkg-config's output is a list of words
  "${CC:-cc}" -std=c11 -Wall -Wextra -pedantic -Werror "${flags[@]}" $cflags \
    "$here/consumer.c" -o "$tmp/pc-consumer" $libs -Wl,-rpath,"$pclibdir"
  "$tmp/pc-consumer"
}

python_install() {
  local py=$1
  "$py" -m pip --version >/dev/null 2>&1 || skip "pip is missing for $py (apt-get install python3-pip)"
  "$py" -c "import setuptools" 2>/dev/null ||
    skip "setuptools is missing for $py (apt-get install python3-setuptools)"
  "$py" -c "import wheel" 2>/dev/null || skip "wheel is missing for $py (apt-get install python3-wheel)"
  export PIP_ROOT_USER_ACTION=ignore  # CI runs as root; older pips ignore this
  local pip_args=(--no-build-isolation --no-deps --no-index --disable-pip-version-check --quiet)
  # Build from a copy: an in-tree build would write into python/ while other
  # tests read it.  Only what pyproject.toml packages is copied.
  mkdir -p "$tmp/src"
  cp "$src/python/pyproject.toml" "$tmp/src/"
  cp -R "$src/python/vaduz" "$tmp/src/"
  rm -rf "$tmp/src/vaduz/__pycache__" "$tmp/src/vaduz/vaduz_u.so"
  local check=$tmp/check.py
  cat >"$check" <<'EOF'
import os, sys
import vaduz
want_lib, want_pkg = sys.argv[1], sys.argv[2]
where = os.path.dirname(os.path.realpath(vaduz.__file__))
assert where == os.path.realpath(want_pkg), "imported %s, not %s" % (where, want_pkg)
got = vaduz.library_path()
if want_lib == "own-folder":
    # The package's own copy precedes any installed library.
    want_lib = os.path.join(where, "vaduz_u.so")
assert os.path.realpath(got) == os.path.realpath(want_lib), "loaded %s, not %s" % (got, want_lib)
assert vaduz.device_available("cpu") and not vaduz.device_available("cuda")
q = vaduz.parse("PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers")
assert q["task_type"] == "binary_classification", q
assert q["entity_key"]["table"] == "customers", q
print("vaduz from %s loaded %s" % (where, got))
EOF
  # Run from an empty folder with a clean environment, so neither the source
  # tree nor the test's own VADUZ_LIB or PYTHONPATH can help.
  run() {
    (cd "$tmp" && env -u VADUZ_LIB -u PYTHONPATH ${VADUZ_PRELOAD:+LD_PRELOAD="$VADUZ_PRELOAD"} \
      ${VADUZ_PRELOAD:+ASAN_OPTIONS=detect_leaks=0:abort_on_error=1} "$@")
  }

  local venv=$tmp/venv
  step "venv with the library and the package installed into it"
  # Debian's pip from the system site-packages: no ensurepip (python3-venv).
  "$py" -m venv --system-site-packages --without-pip "$venv"
  cmake --install "$build" --prefix "$venv" >/dev/null
  "$venv/bin/python" -m pip install "${pip_args[@]}" "$tmp/src"
  local site
  site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('purelib'))")
  run "$venv/bin/python" "$check" "$venv/$libdir/vaduz_u.so" "$site/vaduz"
  # The console script is the CLI.
  local info
  info=$(run "$venv/bin/vaduz" info)
  grep -qx "library: $venv/$libdir/vaduz_u.so" <<<"$info" || fail "vaduz info said: $info"

  step "pip install --target with the library inside the package"
  cp "$venv/$libdir/vaduz_u.so" "$tmp/src/vaduz/"
  "$py" -m pip install "${pip_args[@]}" --target "$tmp/target" "$tmp/src"
  [ -f "$tmp/target/vaduz/vaduz_u.so" ] || fail "the package did not ship vaduz_u.so"
  run env PYTHONPATH="$tmp/target" "$py" "$check" own-folder "$tmp/target/vaduz"
  step "VADUZ_LIB overrides the package's own copy"
  cp "$venv/$libdir/vaduz_u.so" "$tmp/explicit.so"
  run env PYTHONPATH="$tmp/target" VADUZ_LIB="$tmp/explicit.so" "$py" "$check" \
    "$tmp/explicit.so" "$tmp/target/vaduz"
}

case $mode in
  native) native ;;
  python) python_install "$4" ;;
  *) fail "unknown mode $mode" ;;
esac
echo "install check ($mode) passed"
