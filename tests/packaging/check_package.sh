#!/usr/bin/env bash
# The Debian package as an operator receives it: made by CPack from the
# build, unpacked into a temporary root (nothing is installed on this
# machine) and run from there, so that a file left out of the package, a
# resource the binaries would look for on disk, or a path of the build
# machine shows.
# Usage: check_package.sh <build folder> <source folder> <version>
set -euo pipefail
build=$1
source=$2
version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/computed-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# Into a folder of its own, so that the build's own package stays as it is.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in the CPack output: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "computed_${version}_amd64.deb" ] || [ "$(basename "$deb")" = "computed_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected file name $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# What the service needs at run time, and where Debian expects it.
for file in usr/bin/computed usr/bin/computed-script-host usr/bin/computed-expr; do
  [ -x "$root/$file" ] || fail "$file is missing or not executable"
done
cmp -s "$root/etc/computed/config.yaml" "$source/configs/config.yaml" || fail "etc/computed/config.yaml is not the sample configuration"
cmp -s "$root/lib/systemd/system/computed.service" "$source/packaging/computed.service" || fail "lib/systemd/system/computed.service is not the unit file"
[ -f "$root/usr/share/doc/computed/operations.md" ] || fail "the operator's guide is missing"

# The configuration survives upgrades and local edits.
[ "$(cat "$work/control/conffiles")" = "/etc/computed/config.yaml" ] || fail "conffiles: $(cat "$work/control/conffiles")"
[ -x "$work/control/postinst" ] || fail "no executable postinst"
grep -q "adduser --system" "$work/control/postinst" || fail "postinst does not make the system user"
for script in postinst prerm postrm; do sh -n "$work/control/$script" || fail "$script is not valid sh"; done
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for package in adduser libsoci-sqlite3-4.0 libmosquitto1 libmozjs-102-0 libgrpc++1.51; do
  grep -qxF "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done

# No path of the build machine inside any file (debug information, a
# resource folder compiled in).
for path in "$build" "$source"; do
  found=$(grep -rlF "$path" "$root" || true)
  [ -z "$found" ] || fail "files naming $path: $found"
done

# Run from the unpacked root.
out=$("$root/usr/bin/computed" --version) || fail "computed --version failed"
[ "$out" = "v$version" ] || fail "computed --version printed: $out"
# The script host runs (its libraries resolve) and refuses what it does not know.
status=0
"$root/usr/bin/computed-script-host" --unknown=1 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "computed-script-host did not run: status $status"
# A script that calls three of the embedded libraries: 2 + 1970 + 32.
out=$("$root/usr/bin/computed-expr" template '{# lodash.chunk([1,2,3],2).length + moment.utc(0).year() + CryptoJS.MD5("a").toString().length #}' '{}') ||
  fail "computed-expr could not run a script with the libraries"
[ "$out" = "2004" ] || fail "computed-expr printed: $out"
# The sample configuration as start-up reads it, where the binary offers
# the check.
if "$root/usr/bin/computed" --help | grep -q -- "--check"; then
  "$root/usr/bin/computed" --check -c "$root/etc/computed/config.yaml" || fail "computed --check refuses the packaged configuration"
fi
# The packaged unit, with its ExecStart at the unpacked binary.
"$(dirname "$0")/verify_unit.sh" "$root/lib/systemd/system/computed.service" "$root/usr/bin/computed" ||
  fail "the packaged unit does not verify"

echo "ok: $(basename "$deb") unpacks and runs"
