#!/usr/bin/env bash
# The project as a user gets it, each run in a temporary folder of its own:
#   install_test.sh tree BUILD SOURCE VERSION CC [SANITIZE]
#       cmake --install into a prefix, moved elsewhere afterwards; hosts built
#       with pkg-config and with find_package; the installed programs run
#       against the simulator in a private /run; the completion found where
#       bash-completion looks; scripts/uninstall.sh removes that tree, and
#       nothing else, after another install elsewhere.
#   install_test.sh deb BUILD SOURCE VERSION
#       the three Debian packages: names, dependencies, shlibs, trigger,
#       contents, copyright and changelog, stripped, lintian's verdict; the
#       programs of the unpacked packages run.
#   install_test.sh purge BUILD SOURCE VERSION
#       the packages installed with dpkg into a temporary root (its own
#       database: the machine's is never touched), then removed, and
#       installed again and purged: nothing is left either way.
#   install_test.sh unit BUILD SOURCE VERSION
#       the installed systemd user unit passes systemd-analyze verify, and
#       its ExecStart hands each pair of the instance to the program, then
#       the options of the instance's environment file.
set -euo pipefail
mode=$1 build=$2 source=$3 version=$4 cc=${5:-cc} sanitize=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A tool from scripts/install-deps.sh that is missing skips the test, or
# fails it under CI, where a missing install step must show.
missing() {
  [ "${CI:-}" = true ] && fail "$1 is missing: scripts/install-deps.sh must provide it"
  echo "$1 is not installed: skipped"
  exit 77
}
require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing "$tool"
  done
}

debian_version=$version-1
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)

# What each package holds, as patterns of paths under usr/ (files and links).
library_files() {
  printf '%s\n' "lib/$multiarch/libmuxbridge.so.0" "lib/$multiarch/libmuxbridge.so.$version" \
    share/doc/libmuxbridge0/changelog.Debian.gz share/doc/libmuxbridge0/copyright
}
development_files() {
  printf '%s\n' 'include/muxbridge/*.h' "lib/$multiarch/libmuxbridge.so" \
    "lib/$multiarch/pkgconfig/muxbridge.pc" "lib/$multiarch/cmake/muxbridge/muxbridgeConfig.cmake" \
    "lib/$multiarch/cmake/muxbridge/muxbridgeConfigVersion.cmake" \
    "lib/$multiarch/cmake/muxbridge/muxbridgeTargets.cmake" \
    "lib/$multiarch/cmake/muxbridge/muxbridgeTargets-*.cmake" \
    share/doc/libmuxbridge-dev/changelog.Debian.gz share/doc/libmuxbridge-dev/copyright
}
programs_files() {
  printf '%s\n' bin/muxbridge bin/muxbridge-sim 'lib/systemd/user/muxbridge-forward@.service' \
    lib/systemd/user/muxbridge-serve.service lib/systemd/system/muxbridge-serve.service \
    share/bash-completion/completions/muxbridge share/bash-completion/completions/muxbridge-sim \
    share/man/man1/muxbridge.1.gz share/man/man1/muxbridge-sim.1.gz \
    share/doc/muxbridge/changelog.Debian.gz share/doc/muxbridge/copyright
}

# check_files WHAT PATTERNS (one a line) PATH...: every path matches one of
# the patterns, and every pattern a path; the public headers are all there.
check_files() {
  local what=$1 patterns=$2 path pattern found
  shift 2
  for path in "$@"; do
    found=
    while IFS= read -r pattern; do
      # shellcheck disable=SC2053  # a pattern
      [[ $path == $pattern ]] && found=1
    done <<<"$patterns"
    [ -n "$found" ] || fail "$what holds $path, which it should not"
  done
  while IFS= read -r pattern; do
    found=
    for path in "$@"; do
      # shellcheck disable=SC2053
      [[ $path == $pattern ]] && found=1
    done
    [ -n "$found" ] || fail "$what lacks $pattern"
  done <<<"$patterns"
  if [[ $patterns == *include/muxbridge/* ]]; then
    for path in "$source"/include/muxbridge/*.h; do
      [[ " $* " == *" include/muxbridge/${path##*/} "* ]] || fail "$what lacks the header ${path##*/}"
    done
  fi
}

# The files and links under ROOT, relative to it.
files_under() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | sort)
}

# The installed tree under ROOT (a prefix, or usr/ of the packages): what
# its files say of themselves. Sets libdir.
check_layout() {
  local root=$1
  libdir=$root/lib/$multiarch
  readelf -d "$libdir/libmuxbridge.so" | grep -q 'SONAME.*\[libmuxbridge.so.0\]' ||
    fail "the library's SONAME is not libmuxbridge.so.0"
  if readelf -d "$root/bin/muxbridge" | grep -qE 'RPATH|RUNPATH'; then
    fail "the installed program keeps a run-time search path"
  fi
  if grep -rqF "$build" "$libdir/pkgconfig" "$libdir/cmake"; then
    fail "an installed file names the build folder"
  fi
  gzip -dc "$root/share/man/man1/muxbridge.1.gz" | grep -q '^\.TH MUXBRIDGE "1"' ||
    fail "muxbridge.1.gz is no man page"
  gzip -dc "$root/share/man/man1/muxbridge.1.gz" | grep -q '^\.SH COPYRIGHT' ||
    fail "muxbridge.1.gz has no COPYRIGHT section"
  check_gzip_9n "$root/share/man/man1/muxbridge.1.gz"
  cmp -s "$root/share/doc/muxbridge/copyright" "$source/docs/copyright" ||
    fail "share/doc/muxbridge/copyright is not docs/copyright"
  [ "$(readlink "$root/share/bash-completion/completions/muxbridge-sim")" = muxbridge ] ||
    fail "muxbridge-sim's completion is not a link to muxbridge's"
}

# The gzip header of -9n: no name, no time stamp, the best compression.
check_gzip_9n() {
  [ "$(head -c 9 "$1" | od -An -tx1 | tr -d ' \n')" = 1f8b08000000000002 ] ||
    fail "${1##*/} is not compressed with gzip -9n"
}

# The installed muxbridge lists the simulator's device. It links the
# library's parts and needs no libmuxbridge.so.0 beside it: the library's
# folder is hidden while it runs. In a private /run: the machine's daemon
# socket is never touched.
check_programs() {
  local root=$1
  "$source/testing/in_private_run.sh" bash -c '
    set -eu
    root=$1 work=$2
    "$root/bin/muxbridge-sim" --device INSTALLED-0001:4776 >"$work/sim.log" 2>&1 &
    sim=$!
    trap "kill $sim; wait $sim || true" EXIT
    for _ in $(seq 200); do [ -S /var/run/usbmuxd ] && break; sleep 0.05; done
    mount -t tmpfs tmpfs "$root/lib"
    "$root/bin/muxbridge" devices >"$work/devices.out" 2>"$work/devices.err"
  ' check "$root" "$work" || fail "installed muxbridge devices failed: $(cat "$work/devices.err")"
  grep -q '^INSTALLED-0001  *4776 ' "$work/devices.out" || fail "device not listed: $(cat "$work/devices.out")"
}

# bash-completion's own loader finds both programs' completion under the
# prefix ROOT, and takes it from there.
check_completion_found() {
  local loader=/usr/share/bash-completion/bash_completion
  [ -f "$loader" ] || missing bash-completion
  XDG_DATA_DIRS=$1/share BASH_COMPLETION_USER_DIR=$work/none bash -c '
    source "$1" && __load_completion muxbridge-sim && complete -p muxbridge-sim &&
      shopt -s extdebug && declare -F _muxbridge_sim' check "$loader" >"$work/complete.out" 2>&1 ||
    fail "bash-completion does not load the installed completion: $(cat "$work/complete.out")"
  grep -q "^_muxbridge_sim [0-9]* $1/share/bash-completion/completions/muxbridge-sim\$" \
    "$work/complete.out" || fail "bash-completion loads another completion: $(cat "$work/complete.out")"
}

# Packages, built into $work/package; sets deb_library, deb_development and
# deb_programs.
make_packages() {
  cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
  deb_library=$work/package/libmuxbridge0_${debian_version}_$arch.deb
  deb_development=$work/package/libmuxbridge-dev_${debian_version}_$arch.deb
  deb_programs=$work/package/muxbridge_${debian_version}_$arch.deb
  for deb in "$deb_library" "$deb_development" "$deb_programs"; do
    [ -f "$deb" ] || fail "no ${deb##*/}: $(ls "$work/package")"
  done
}

# check_package DEB NAME COMPONENT: the contents and documents of one
# package, which it leaves unpacked in $work/NAME.
check_package() {
  local deb=$1 name=$2 patterns script
  local -a files
  patterns=$("${3}_files")
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort)
  check_files "$name" "$patterns" "${files[@]}"
  for script in preinst postinst prerm postrm config; do
    if dpkg-deb --info "$deb" "$script" >/dev/null 2>&1; then fail "$name has a $script script"; fi
  done
  dpkg-deb -x "$deb" "$work/$name"
  local doc=$work/$name/usr/share/doc/$name
  cmp -s "$doc/copyright" "$source/docs/copyright" || fail "$name's copyright is not docs/copyright"
  check_gzip_9n "$doc/changelog.Debian.gz"
  gzip -dc "$doc/changelog.Debian.gz" >"$work/$name.changelog"
  [ "$(dpkg-parsechangelog -l "$work/$name.changelog" -S Version)" = "$debian_version" ] ||
    fail "$name's changelog is not of version $debian_version"
  [ "$(dpkg-parsechangelog -l "$work/$name.changelog" -S Maintainer)" = "$(dpkg-deb -f "$deb" Maintainer)" ] ||
    fail "$name's changelog names another maintainer than the package"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "${deb##*/} is not package $name"
}

# lintian: no error, and no warning but those that stay on purpose.
check_lintian() {
  local allowed='initial-upload-closes-no-bugs' # no Debian bug asks for the package
  lintian "$@" >"$work/lintian.out" 2>&1 || true
  if grep -E '^E: ' "$work/lintian.out"; then fail "lintian reports errors"; fi
  if grep -E '^W: ' "$work/lintian.out" | grep -vE "^W: [^ ]+ ($allowed) "; then
    fail "lintian reports new warnings"
  fi
}

flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")

case $mode in
  tree)
    require pkg-config help2man gzip readelf "$cc"
    cmake --install "$build" --prefix "$work/first" >/dev/null
    mv "$work/first" "$work/prefix"  # a relocated tree must work as well
    mapfile -t files < <(files_under "$work/prefix")
    check_files "the installed tree" "$({ library_files; development_files; programs_files; } |
      grep -v -e changelog.Debian.gz -e share/doc/lib)" "${files[@]}"
    check_layout "$work/prefix"
    check_programs "$work/prefix"
    check_completion_found "$work/prefix"

    export PKG_CONFIG_PATH=$libdir/pkgconfig
    [ "$(pkg-config --modversion muxbridge)" = "$version" ] || fail "pkg-config gives another version"
    # shellcheck disable=SC2046  # the flags are words
    "$cc" "${flags[@]}" -Wall -Wextra -Werror -o "$work/pkg-config-host" "$source/tests/tools/installed_host.c" \
      $(pkg-config --cflags --libs muxbridge) -Wl,-rpath,"$(pkg-config --variable=libdir muxbridge)"
    "$work/pkg-config-host" || fail "the host built with pkg-config failed"

    cmake -S "$source/tests/tools/installed_host" -B "$work/find-package" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/find-package" >/dev/null
    "$work/find-package/installed_host" || fail "the host built with find_package failed"

    # Another install overwrites install_manifest.txt; the uninstall of the
    # first tree must not care, and must leave what is not the project's.
    cmake --install "$build" --prefix "$work/second" >/dev/null
    touch "$work/prefix/bin/another-program" "$work/prefix/share/man/man1/another.1.gz"
    "$source/scripts/uninstall.sh" "$build" "$work/prefix" >/dev/null
    left=$(files_under "$work/prefix")
    [ "$left" = "$(printf '%s\n' bin/another-program share/man/man1/another.1.gz)" ] ||
      fail "uninstall left or removed the wrong files: $left"
    if find "$work/prefix" -type d -name '*muxbridge*' | grep .; then fail "uninstall left folders"; fi
    [ "$(files_under "$work/second")" = "$(printf '%s\n' "${files[@]}")" ] ||
      fail "uninstalling one tree changed another"
    ;;
  deb)
    require cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog help2man gzip readelf lintian
    make_packages
    check_package "$deb_library" libmuxbridge0 library
    check_package "$deb_development" libmuxbridge-dev development
    check_package "$deb_programs" muxbridge programs

    depends=$(dpkg-deb -f "$deb_library" Depends)
    [[ $depends == *libtinyxml2.6.2v5* ]] || fail "no dependency on the TinyXML run-time: $depends"
    shlibs=$(dpkg-deb -I "$deb_library" shlibs)
    [ "$shlibs" = "libmuxbridge 0 libmuxbridge0 (>= $debian_version)" ] || fail "shlibs: $shlibs"
    [ "$(dpkg-deb -I "$deb_library" triggers)" = "activate-noawait ldconfig" ] ||
      fail "the library package does not activate the ldconfig trigger"
    depends=$(dpkg-deb -f "$deb_development" Depends)
    [ "$depends" = "libmuxbridge0 (= $debian_version)" ] || fail "libmuxbridge-dev depends on: $depends"
    # The programs depend on the library package exactly when they link it.
    depends=$(dpkg-deb -f "$deb_programs" Depends)
    if readelf -d "$work/muxbridge/usr/bin/muxbridge" | grep -qF '[libmuxbridge.so.0]'; then
      [[ $depends == *libmuxbridge0* ]] || fail "muxbridge links the library but depends on: $depends"
    elif [[ $depends == *libmuxbridge0* ]]; then
      fail "muxbridge does not link the library but depends on it: $depends"
    fi

    for file in libmuxbridge0/usr/lib/$multiarch/libmuxbridge.so.$version muxbridge/usr/bin/muxbridge \
                muxbridge/usr/bin/muxbridge-sim; do
      if readelf -S "$work/$file" | grep -qF .symtab; then fail "${file##*/} is not stripped"; fi
    done
    check_lintian "$deb_library" "$deb_development" "$deb_programs"

    for name in libmuxbridge0 libmuxbridge-dev muxbridge; do
      cp -a "$work/$name/." "$work/root"
    done
    check_layout "$work/root/usr"
    check_programs "$work/root/usr"
    ;;
  purge)
    require cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps help2man gzip readelf unshare
    make_packages
    root=$work/root admin=$work/root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    touch "$admin/available"
    # Stand-ins for the packages ours depend on, so that dpkg resolves the
    # dependencies among ours and forces nothing.
    for name in $(for deb in "$deb_library" "$deb_development" "$deb_programs"; do
                    dpkg-deb -f "$deb" Depends
                  done | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//; /^$/d; /muxbridge/d' | sort -u); do
      printf '%s\n' "Package: $name" "Status: install ok installed" "Priority: optional" \
        "Maintainer: none" "Architecture: $arch" "Version: 999" "Description: stands in for $name" "" \
        >>"$admin/status"
    done
    # As root of a user namespace: dpkg wants root, and gets it in the
    # temporary root only.
    in_root() { unshare --user --map-root-user dpkg --root="$root" --log="$work/dpkg.log" "$@"; }
    ours=(libmuxbridge0 libmuxbridge-dev muxbridge)
    status() { dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}${Package}\n' "${ours[@]}" 2>/dev/null || true; }
    for way in --remove --purge; do
      in_root -i "$deb_library" "$deb_development" "$deb_programs" >"$work/dpkg.out" 2>&1 ||
        fail "dpkg -i failed: $(cat "$work/dpkg.out")"
      [ "$(status | grep -c '^ii ')" = 3 ] || fail "not every package installed: $(status)"
      [ -x "$root/usr/bin/muxbridge" ] || fail "dpkg installed no program"
      in_root "$way" "${ours[@]}" >"$work/dpkg.out" 2>&1 || fail "dpkg $way failed: $(cat "$work/dpkg.out")"
      [ -z "$(status | grep -v '^un ')" ] || fail "after dpkg $way: $(status)"
      left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
      [ -z "$left" ] || fail "after dpkg $way these are left: $left"
    done
    ;;
  unit)
    require systemd-analyze man
    cmake --install "$build" --prefix "$work/prefix" --component programs >/dev/null
    unit=$work/prefix/lib/systemd/user/muxbridge-forward@.service
    mkdir -m 700 "$work/runtime"
    # With the installed man page on the manual path, so that the unit's
    # Documentation= is checked too.
    XDG_RUNTIME_DIR=$work/runtime MANPATH=$work/prefix/share/man \
      systemd-analyze --user verify "$unit:muxbridge-forward@8100:8100.service" >"$work/verify.out" 2>&1 ||
      fail "systemd-analyze verify: $(cat "$work/verify.out")"
    [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify warns: $(cat "$work/verify.out")"
    # serve's units, for a user and for the system.
    for scope in user system; do
      serve_unit=$work/prefix/lib/systemd/$scope/muxbridge-serve.service
      flag=--user
      [ $scope = system ] && flag=--system
      XDG_RUNTIME_DIR=$work/runtime MANPATH=$work/prefix/share/man \
        systemd-analyze $flag verify "$serve_unit" >"$work/verify.out" 2>&1 ||
        fail "systemd-analyze verify ($scope serve): $(cat "$work/verify.out")"
      [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify warns ($scope serve): $(cat "$work/verify.out")"
      grep -qx "ExecStart=\"$work/prefix/bin/muxbridge\" serve --config .*" "$serve_unit" ||
        fail "serve's $scope unit runs another program: $(grep ExecStart "$serve_unit")"
      grep -qx 'Type=notify' "$serve_unit" || fail "serve's $scope unit does not wait for ready"
    done

    # ExecStart as systemd runs it ($$ is $, %I the unescaped instance,
    # $MUXBRIDGE_ARGS split at blanks), with the environment files it names
    # (%E the user's configuration folder, %i the instance) and a program in
    # place of muxbridge that prints its arguments.
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [[ $exec_start == *"\"$work/prefix/bin/muxbridge\""* ]] || fail "ExecStart names another program: $exec_start"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$work/prefix/bin/muxbridge"
    mapfile -t environment_files < <(sed -n 's/^EnvironmentFile=-//p' "$unit")
    while IFS='|' read -r instance arguments expected; do
      rm -rf "$work/config" && mkdir -p "$work/config/muxbridge"
      [ -z "$arguments" ] || echo "MUXBRIDGE_ARGS=\"$arguments\"" >"$work/config/muxbridge/forward-$instance.env"
      command=${exec_start//\$\$/\$}
      command=${command//%I/$instance}
      got=$(
        cd "$work"
        unset MUXBRIDGE_ARGS
        for file in "${environment_files[@]}"; do
          file=${file//%E/$work/config} file=${file//%i/$instance}
          # shellcheck disable=SC1090
          [ ! -f "$file" ] || . "$file"
        done
        set +u  # systemd expands an unset variable to nothing
        eval "$command" | paste -sd ' '
      )
      [ "$got" = "$expected" ] || fail "instance $instance with '$arguments' runs: $got"
    done <<'EOF'
8100:8100||forward 8100:8100
8100:8100,2222:22||forward 8100:8100 2222:22
8100:8100,*||forward 8100:8100 *
8100:8100|-u 00008030-001A35E22E38802E --network|forward 8100:8100 -u 00008030-001A35E22E38802E --network
8100:8100,2222:22|-l|forward 8100:8100 2222:22 -l
EOF
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "$mode: ok"
