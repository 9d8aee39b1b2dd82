#!/usr/bin/env bash
# The Debian package, made by cpack from this build's own tree (the tree the suite has just built:
# a second, release build would cost more than the suite's time allows; scripts/build-deb makes
# the release package the same way). Checks its control data and file list, runs lintian when it
# is installed, unpacks it into an empty root and runs the installed programs there.
#   package_test.sh <build dir>
set -euo pipefail
build=$1

for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 0; }
done
mkdir -p "${KELVANE_TEST_TMP:-/tmp}"
tmp=$(mktemp -d "${KELVANE_TEST_TMP:-/tmp}/package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Not compressed: the test build's programs are large, and compressing them is all the time.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" \
   -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/kelvane-server_*.deb)
echo "package: $(basename "$deb")"

# Control data: name, version, dependencies, maintainer scripts, the default file as conffile.
info=$(dpkg-deb -I "$deb")
echo "$info" | grep -q '^ Package: kelvane-server$' || fail "package name"
version=$(grep -oP 'project\(kelvane VERSION \K[0-9.]+' "$(dirname "$0")/../../CMakeLists.txt")
echo "$info" | grep -q "^ Version: $version\$" || fail "version $version"
depends=$(echo "$info" | grep '^ Depends:')
for d in adduser libc6 libsystemd0 libicu libzip liburing; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
for script in postinst prerm postrm conffiles; do
  echo "$info" | grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$script" || fail "no $script"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/kelvane-server ||
  fail "/etc/default/kelvane-server is not a conffile"

# Files.
list=$(dpkg-deb -c "$deb" | awk '{print $1, $NF}')
for f in ./usr/bin/kelvane-server ./usr/bin/kelvane-query ./usr/bin/dbcheck; do
  echo "$list" | grep -q "^-rwxr-xr-x $f\$" || fail "$f missing or not executable"
done
for f in ./usr/lib/systemd/system/kelvane-server.service \
         ./usr/lib/systemd/system/kelvane-smbstatus.socket \
         ./usr/lib/systemd/system/kelvane-smbstatus@.service \
         ./etc/default/kelvane-server \
         ./usr/share/man/man1/kelvane-server.1.gz ./usr/share/man/man1/kelvane-query.1.gz \
         ./usr/share/man/man1/dbcheck.1.gz \
         ./usr/share/doc/kelvane-server/copyright ./usr/share/doc/kelvane-server/DEPLOY.md; do
  echo "$list" | grep -q "^-rw-r--r-- $f\$" || fail "$f missing or with other modes"
done
# Nothing of the build besides: no test programs, libraries or headers.
extra=$(echo "$list" | awk '{print $2}' | grep -vE '/$' |
        grep -vE '^\./usr/bin/(kelvane-server|kelvane-query|dbcheck)$|^\./usr/lib/systemd/system/|^\./etc/default/kelvane-server$|^\./usr/share/(man/man1|doc/kelvane-server)/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

if command -v lintian >/dev/null; then
  # Errors fail the test; warnings are shown. The test build's programs are instrumented (their
  # sanitizer runtime is a dependency a release build does not have), not unstripped.
  # The test's package is left uncompressed on purpose (see above): that one error is expected.
  lintian --no-tag-display-limit --fail-on error \
    --suppress-tags uses-no-compression-for-data-tarball "$deb" || fail "lintian reports errors"
else
  echo "lintian is not installed: not run"
fi

# Unpacked into an empty root, the programs run from there.
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
help=$("$root/usr/bin/kelvane-server" --help) || fail "kelvane-server --help"
[[ $help == *"--data"* && $help == *"--config-dir"* ]] || fail "kelvane-server --help: $help"
"$root/usr/bin/kelvane-server" --version | grep -q "^Kelvane Server: V" || fail "--version"
"$root/usr/bin/kelvane-query" --help | grep -q -- "--port" || fail "kelvane-query --help"
zcat "$root/usr/share/man/man1/kelvane-server.1.gz" | grep -q '^\.TH KELVANE-SERVER 1' ||
  fail "man page"
"$root/usr/bin/dbcheck" --help | grep -q "usage: dbcheck" || fail "dbcheck --help"
zcat "$root/usr/share/man/man1/dbcheck.1.gz" | grep -q '^\.TH DBCHECK 1' || fail "dbcheck man page"
# The unit starts the installed program with the default file's folders.
grep -q '^ExecStart=/usr/bin/kelvane-server --data ${KELVANE_DATA} --config-dir ${KELVANE_CONFIG_DIR}' \
  "$root/usr/lib/systemd/system/kelvane-server.service" || fail "ExecStart"
grep -q '^KELVANE_DATA=/srv/kelvane$' "$root/etc/default/kelvane-server" || fail "default file"

# The maintainer scripts: valid shell, and postinst makes the user and folders. Run with stand-ins
# for the commands that would change this machine.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$tmp" ./postinst ./prerm ./postrm
for s in postinst prerm postrm; do sh -n "$tmp/$s" || fail "$s is not valid shell"; done
mkdir -p "$tmp/bin"
for cmd in getent adduser install systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> %s\n[ "%s" != getent ]\n' "$cmd" "$tmp/calls" "$cmd" \
    > "$tmp/bin/$cmd"
  chmod +x "$tmp/bin/$cmd"
done
PATH="$tmp/bin:$PATH" sh "$tmp/postinst" configure "" || fail "postinst configure"
grep -q '^adduser --system --group .*kelvane$' "$tmp/calls" || fail "postinst: no system user"
grep -q '^install -d -o kelvane -g kelvane -m 0750 /var/lib/kelvane$' "$tmp/calls" ||
  fail "postinst: no configuration folder"
echo "package verified"
