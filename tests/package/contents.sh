#!/usr/bin/env bash
# Builds the Debian package from a release build with scripts/package and
# checks it without installing it: the files an operator relies on are in it
# where the unit and the guide say, Depends names the package of every
# library the binary links, the maintainer scripts make the user and hand it
# the working directory and the backup directory (kept when purging), and
# lintian finds no error.
# Usage: contents.sh BUILD_DIR VERSION
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "$1")"
version="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$root/scripts/package" "$build" "$work/out" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; echo "FAIL: scripts/package"; exit 1; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] || { echo "FAIL: expected one .deb, found: ${debs[*]}"; exit 1; }
deb="${debs[0]}"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "gabbleton_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# --- The files, by path and mode (dpkg-deb -c) ---
# Lines "MODE OWNER PATH", with " -> TARGET" for a link.
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' >"$work/listing"
expect_entry() { # MODE PATH: an entry of that mode, owned by root
  grep -qxF -- "$1 root/root ./$2" "$work/listing" || fail "no $1 root/root ./$2 in the package"
}
expect_entry -rwxr-xr-x usr/bin/gabbleton
expect_entry -rw-r--r-- lib/systemd/system/gabbleton.service
expect_entry -rw-r--r-- lib/systemd/system/gabbleton@.service
expect_entry drwxr-xr-x var/lib/gabbleton/
for doc in copyright changelog.gz README.md deploy.md operations.md security.md \
  examples/gabbleton.conf examples/gabbleton-rooms.conf examples/Caddyfile; do
  expect_entry -rw-r--r-- "usr/share/doc/gabbleton/$doc"
done
expect_entry -rw-r--r-- usr/share/man/man1/gabbleton.1.gz
expect_entry -rw-r--r-- usr/share/gabbleton/maintenance.html
# The theme as the source holds it: each of its files, links kept as links.
for file in "$root"/contrib/themes/modern/*; do
  name="usr/share/gabbleton/themes/modern/$(basename "$file")"
  if [ -L "$file" ]; then
    expect_entry lrwxrwxrwx "$name -> $(readlink "$file")"
  else
    expect_entry -rw-r--r-- "$name"
  fi
done
# Nothing lands elsewhere (under /usr/local, /etc or /home, say).
while read -r _ _ path _; do
  case "$path" in
    ./usr/bin/gabbleton | ./usr/share/doc/gabbleton/* | ./usr/share/man/man1/gabbleton.1.gz) ;;
    ./usr/share/gabbleton/* | ./lib/systemd/system/gabbleton* | ./var/lib/gabbleton/) ;;
    ./ | ./usr/ | ./usr/bin/ | ./usr/share/ | ./usr/share/doc/ | ./usr/share/man/ | ./usr/share/man/man1/) ;;
    ./lib/ | ./lib/systemd/ | ./lib/systemd/system/ | ./var/ | ./var/lib/) ;;
    *) fail "$path is in an unexpected place" ;;
  esac
done <"$work/listing"

# --- What the files say, unpacked into a scratch directory ---
dpkg-deb -x "$deb" "$work/tree"
cmp -s "$root/contrib/nginx/maintenance.html" "$work/tree/usr/share/gabbleton/maintenance.html" ||
  fail "maintenance.html differs from contrib/nginx/"
[ "$("$work/tree/usr/bin/gabbleton" --version 2>&1)" = "gabbleton $version" ] ||
  fail "the packaged binary says: $("$work/tree/usr/bin/gabbleton" --version 2>&1 || true)"
zcat "$work/tree/usr/share/doc/gabbleton/changelog.gz" | head -n 1 |
  grep -qF "gabbleton ($version) " || fail "the changelog's newest entry is not $version"
for unit in "$work"/tree/lib/systemd/system/*.service; do
  exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  [ -x "$work/tree$exec_start" ] || fail "$(basename "$unit") starts $exec_start, which the package lacks"
  grep -qx 'User=gabbleton' "$unit" || fail "$(basename "$unit") does not run as gabbleton"
  grep -qE '^WorkingDirectory=/var/lib/gabbleton(/%i)?$' "$unit" ||
    fail "$(basename "$unit") works elsewhere than /var/lib/gabbleton"
done

# --- The control file (dpkg-deb -I) ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = gabbleton ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=", $(field Depends),"
[[ "$depends" == *", adduser,"* ]] || fail "Depends lacks adduser: $depends"
# Every library the binary links itself comes from a package that Depends
# names (dpkg knows a library under /lib or /usr/lib, as its package has it).
binary="$work/tree/usr/bin/gabbleton"
needed="$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')"
[ -n "$needed" ] || fail "the binary names no libraries"
for name in $needed; do
  library="$(ldd "$binary" | awk -v name="$name" '$1 == name && $2 == "=>" { print $3 }')"
  [ -n "$library" ] || { fail "ldd does not find $name"; continue; }
  owner="$( (dpkg -S "$library" || dpkg -S "${library#/usr}" || dpkg -S "/usr$library") 2>/dev/null |
    head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || { fail "no installed package holds $library"; continue; }
  [[ "$depends" == *" $owner "* || "$depends" == *" $owner,"* ]] ||
    fail "Depends lacks $owner (for $library): $depends"
done

# --- The maintainer scripts (dpkg-deb -e) ---
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# The scripts run against stand-ins that record each call, so nothing on
# this machine changes. `known` lists what exists already: the user, the
# stat override.
mkdir "$work/stubs"
for command in adduser getent dpkg-statoverride deb-systemd-helper deb-systemd-invoke systemctl rm install; do
  cat >"$work/stubs/$command" <<STUB
#!/bin/sh
echo "$command \$*" >>"$work/calls"
case "$command \$*" in
  "getent passwd gabbleton") case " \$KNOWN " in *" user "*) exit 0 ;; *) exit 2 ;; esac ;;
  "dpkg-statoverride --list "*) case " \$KNOWN " in *" override "*) exit 0 ;; *) exit 1 ;; esac ;;
esac
exit 0
STUB
  chmod 755 "$work/stubs/$command"
done
# Runs SCRIPT ARGS... with KNOWN set; prints the calls it made, one a line.
run_script() {
  local known="$1" script="$2"
  shift 2
  : >"$work/calls"
  KNOWN="$known" PATH="$work/stubs:/usr/bin:/bin" sh "$work/control/$script" "$@" ||
    fail "$script $* exited with $?"
  cat "$work/calls"
}
expect_calls() { # WHAT EXPECTED ACTUAL: every line of EXPECTED is among ACTUAL's calls
  while read -r call; do
    grep -qxF -- "$call" <<<"$3" || fail "$1: no call '$call' among: $3"
  done <<<"$2"
}
calls="$(run_script "" postinst configure)"
expect_calls "a first install" \
"adduser --system --group --home /var/lib/gabbleton --no-create-home --quiet gabbleton
dpkg-statoverride --update --add gabbleton gabbleton 0750 /var/lib/gabbleton
deb-systemd-helper update-state gabbleton.service" "$calls"
# The backups' directory is made where it is missing, and left as it is
# where it exists (an operator's owner and mode stay).
if [ -d /var/backups/gabbleton ]; then
  grep -q '/var/backups' <<<"$calls" && fail "postinst touches an existing /var/backups/gabbleton: $calls"
else
  expect_calls "a first install" "install -d -o gabbleton -g gabbleton -m 0750 /var/backups/gabbleton" "$calls"
fi
calls="$(run_script "user override" postinst configure 1.0.0)"
grep -qE '^(adduser|dpkg-statoverride --update)' <<<"$calls" &&
  fail "an upgrade makes the user or the override again: $calls"
grep -q '^deb-systemd-helper enable' <<<"$calls" && fail "postinst enables the unit before the settings exist"
# Only where systemd runs are there servers to stop.
calls="$(run_script "user override" prerm remove)"
if [ -d /run/systemd/system ]; then
  expect_calls "removal" "deb-systemd-invoke stop gabbleton.service gabbleton@*.service" "$calls"
else
  grep -qF "deb-systemd-invoke stop gabbleton.service 'gabbleton@*.service'" "$work/control/prerm" ||
    fail "prerm does not stop the servers"
fi
calls="$(run_script "user override" prerm upgrade 1.0.2)"
grep -q 'stop' <<<"$calls" && fail "an upgrade stops the server: $calls"
calls="$(run_script "user override" postrm purge)"
expect_calls "purge" \
"dpkg-statoverride --remove /var/lib/gabbleton
rm -rf /var/lib/gabbleton
deb-systemd-helper purge gabbleton.service" "$calls"
grep -q '/var/backups' <<<"$calls" && fail "purging touches the backups: $calls"
calls="$(run_script "user override" postrm remove)"
grep -q '^rm ' <<<"$calls" && fail "removal without purge deletes the working directory: $calls"

# --- lintian: any error fails; warnings and notes are shown ---
lintian --fail-on error --display-info "$deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian"
  fail "lintian reports errors"
}
grep -E '^[EWI]: ' "$work/lintian" || true

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package: $(basename "$deb") holds the binary, units, docs, theme and user; lintian has no error"
