#!/usr/bin/env bash
# Builds the Debian package with scripts/package (a release build without the
# window, in BUILD_DIR) and checks it without installing it: the files an
# operator relies on are in it where the unit and the guide say, Depends
# names the package of every library the binary links and none of Qt's, the
# maintainer scripts make the user and hand it the working directory and the
# backup directory (kept when purging), lintian finds no error and no
# missing hardening, and every place that shows the version shows VERSION.
# The packaged binary then runs headless where no Qt library exists (a
# chroot holding only the libraries it links, when run as root), answers on
# loopback, keeps logging across a rotation by the shipped logrotate file,
# and stops. The shipped nginx sites pass `nginx -t` together.
# Usage: contents.sh BUILD_DIR VERSION
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "$1")"
version="$2"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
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
expect_entry -rw-r--r-- etc/logrotate.d/gabbleton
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
    ./etc/ | ./etc/logrotate.d/ | ./etc/logrotate.d/gabbleton) ;;
    *) fail "$path is in an unexpected place" ;;
  esac
done <"$work/listing"

# --- What the files say, unpacked into a scratch directory ---
dpkg-deb -x "$deb" "$work/tree"
cmp -s "$root/contrib/nginx/maintenance.html" "$work/tree/usr/share/gabbleton/maintenance.html" ||
  fail "maintenance.html differs from contrib/nginx/"
# One version: project(VERSION) in CMakeLists.txt is the only place it is
# written; the binary, the file name, the control file (below) and the
# changelog must all show it. The running server's Server header, ctl status
# and build_info metric are checked further down.
grep -qE "^project\(gabbleton VERSION $(sed 's/\./\\./g' <<<"$version") " "$root/CMakeLists.txt" ||
  fail "CMakeLists.txt's project() does not name version $version"
[ "$("$work/tree/usr/bin/gabbleton" --version 2>&1)" = "gabbleton $version" ] ||
  fail "the packaged binary says: $("$work/tree/usr/bin/gabbleton" --version 2>&1 || true)"
zcat "$work/tree/usr/share/doc/gabbleton/changelog.gz" | sed -n 1p |
  grep -qF "gabbleton ($version) " || fail "the changelog's newest entry is not $version"
zcat "$work/tree/usr/share/man/man1/gabbleton.1.gz" | sed -n 1p |
  grep -qF "\"gabbleton $version\"" || fail "the manual page is not of version $version"
# No version is written by hand in the sources the binary is built from.
if grep -rnE '"[0-9]+\.[0-9]+\.[0-9]+"' "$root/src" | grep -i 'version'; then
  fail "a version is written in src/ rather than taken from project(VERSION)"
fi
cmp -s "$root/contrib/gabbleton.logrotate" "$work/tree/etc/logrotate.d/gabbleton" ||
  fail "/etc/logrotate.d/gabbleton differs from contrib/gabbleton.logrotate"
# The main unit's control socket is where ctl looks when its directory has none.
main_unit="$work/tree/lib/systemd/system/gabbleton.service"
grep -qx 'RuntimeDirectory=gabbleton' "$main_unit" || fail "gabbleton.service makes no /run/gabbleton"
grep -qx 'Environment=GABBLETON_CONTROL=/run/gabbleton/gabbleton.sock' "$main_unit" ||
  fail "gabbleton.service does not put the control socket in /run/gabbleton"
for unit in "$work"/tree/lib/systemd/system/*.service; do
  exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  [ -x "$work/tree$exec_start" ] || fail "$(basename "$unit") starts $exec_start, which the package lacks"
  grep -qx 'User=gabbleton' "$unit" || fail "$(basename "$unit") does not run as gabbleton"
  grep -qE '^WorkingDirectory=/var/lib/gabbleton(/%i)?$' "$unit" ||
    fail "$(basename "$unit") works elsewhere than /var/lib/gabbleton"
  grep -qE '^LimitNOFILE=[0-9]+$' "$unit" || fail "$(basename "$unit") has no LimitNOFILE"
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "$(basename "$unit") does not reload with SIGHUP"
done

# --- The control file (dpkg-deb -I) ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = gabbleton ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=", $(field Depends),"
[[ "$depends" == *", adduser,"* ]] || fail "Depends lacks adduser: $depends"
# A server installs no graphical libraries for it.
[[ "${depends,,}" != *qt* ]] || fail "Depends names Qt: $depends"
# Every library the binary links itself comes from a package that Depends
# names (dpkg knows a library under /lib or /usr/lib, as its package has it).
binary="$work/tree/usr/bin/gabbleton"
needed="$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')"
[ -n "$needed" ] || fail "the binary names no libraries"
if grep -i 'qt' <<<"$needed"; then fail "the packaged binary links Qt"; fi
if ldd "$binary" | grep -i 'libQt'; then fail "the packaged binary loads Qt libraries"; fi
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
# dpkg keeps an operator's changes to the logrotate file through upgrades.
grep -qx /etc/logrotate.d/gabbleton "$work/control/conffiles" 2>/dev/null ||
  fail "/etc/logrotate.d/gabbleton is not a conffile"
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

# --- lintian: any error or hardening tag fails; the rest is shown ---
lintian --fail-on error --pedantic --display-info "$deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian"
  fail "lintian reports errors"
}
grep -E '^[EWIP]: ' "$work/lintian" || true
if grep -E '^[EWIP]: [^:]+: hardening-' "$work/lintian" >/dev/null; then
  fail "lintian finds hardening missing"
fi
# The same seen directly: relocations read-only and bound at load, and libc
# calls fortified.
# (Whole outputs are kept first: grep -q closing a pipe early fails it.)
readelf -lW "$binary" >"$work/segments"
readelf -dW "$binary" >"$work/dynamic"
readelf --dyn-syms -W "$binary" >"$work/symbols"
grep -q GNU_RELRO "$work/segments" || fail "the binary has no RELRO segment"
grep -qE '\(FLAGS(_1)?\).* (BIND_NOW|NOW)' "$work/dynamic" || fail "the binary is not bound at load (bindnow)"
grep -qE ' __[a-z_]+_chk(@|$)' "$work/symbols" || fail "the binary calls no fortified libc function"

# --- The binary running headless ---
# As root it runs in a chroot that holds only the libraries it links, less
# any of Qt's: a machine without them. Otherwise it runs in a scratch
# directory with this machine's libraries (the ldd check above stands).
jail="$work/jail"
mkdir -p "$jail/usr/bin"
cp "$binary" "$jail/usr/bin/gabbleton"
for library in $(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
  case "$(basename "$library")" in libQt*) continue ;; esac
  mkdir -p "$jail$(dirname "$library")"
  cp -L "$library" "$jail$library"
done
if [ "$(id -u)" -eq 0 ]; then
  launch() { exec chroot "$jail" /usr/bin/gabbleton --headless; }
else
  echo "note: not root, so the binary runs with this machine's libraries"
  launch() { cd "$jail" && exec "$binary" --headless; }
fi

# HTTP/1.0 over loopback with bash's /dev/tcp; the server closes after its answer.
http() { # PORT REQUEST: prints the whole answer
  timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "%s" "$2" >&3 && cat <&3' _ "$1" "$2"
}
get() { http "$1" "GET $2 HTTP/1.0"$'\r\n\r\n'; }
post() { # PORT PATH BODY
  http "$1" "POST $2 HTTP/1.0"$'\r\n'"Content-Type: application/x-www-form-urlencoded"$'\r\n'"Content-Length: ${#3}"$'\r\n\r\n'"$3"
}

# Ports below the ephemeral range; one taken meanwhile is given up for others.
# `launch` runs in the background subshell and replaces it, so $! is the server.
started=""
for attempt in 1 2 3 4 5; do
  port=$((10000 + RANDOM % 22000))
  metrics_port=$((10000 + (port - 10000 + 1 + RANDOM % 21999) % 22000))
  printf '[Gabbleton]\r\nPortNumber=%s\r\nListenAddress=127.0.0.1\r\nMetricsAddress=127.0.0.1:%s\r\nLogSettings=0\r\n[Forums]\r\nForum#001=Chess\r\n' \
    "$port" "$metrics_port" >"$jail/Gabbleton.INI"
  launch 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    get "$port" /Gabbleton/ >"$work/login" 2>/dev/null && [ -s "$work/login" ] && { started=yes; break; }
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  grep -q 'already in use' "$work/server.err" || break
done
if [ -z "$started" ]; then
  fail "the packaged binary did not answer headless: $(cat "$work/server.err")"
else
  grep -q $'^HTTP/1.0 200 OK\r$' "$work/login" || fail "GET /Gabbleton/ answered: $(head -c 300 "$work/login")"
  grep -qxF "Server: Gabbleton v.$version"$'\r' "$work/login" ||
    fail "the Server header is not of version $version: $(head -c 300 "$work/login")"
  "$binary" ctl --control "$jail/gabbleton.sock" status >"$work/status" 2>&1 || fail "ctl status: $(cat "$work/status")"
  grep -qx "version: $version" "$work/status" || fail "ctl status does not say version $version: $(cat "$work/status")"
  get "$metrics_port" /metrics >"$work/metrics" || fail "no answer on the metrics port"
  grep -qF "gabbleton_build_info{version=\"$version\"} 1" "$work/metrics" ||
    fail "build_info is not of version $version: $(grep build_info "$work/metrics" || true)"

  # The shipped logrotate file, with this scratch directory for the package's:
  # the server's next line goes to a new file under the name, the rotated
  # one keeps the lines before (a chat request's line names its sender).
  sed -e "s|/var/lib/gabbleton/|$jail/|g" -e "s|^\( *su \).*|\1$(id -un) $(id -gn)|" \
    "$work/tree/etc/logrotate.d/gabbleton" >"$work/logrotate.conf"
  chat_line() { # NAME: a chat request from a participant, logged before any other test
    post "$port" /Forum.X "Forum_ID=0&UserName=$1&LastRead=0&Message=&User_ID=1&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30" >/dev/null
  }
  chat_line Before
  grep -q '"Before"' "$jail/GabbletonFull.LOG" 2>/dev/null || fail "no line in GabbletonFull.LOG before rotating"
  logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 ||
    fail "logrotate: $(cat "$work/logrotate.out")"
  [ -f "$jail/GabbletonFull.LOG" ] && fail "logrotate left or made GabbletonFull.LOG (nocreate)"
  # The server looks the name up on its tick (every 5 s), not before each line.
  sleep 6
  chat_line After
  grep -q '"Before"' "$jail/GabbletonFull.LOG.1" 2>/dev/null || fail "GabbletonFull.LOG.1 lacks the line before rotating"
  grep -q '"After"' "$jail/GabbletonFull.LOG.1" 2>/dev/null && fail "a line after rotating went to the rotated file"
  grep -q '"After"' "$jail/GabbletonFull.LOG" 2>/dev/null || fail "the server did not start a new GabbletonFull.LOG"

  # SIGTERM ends it cleanly within seconds.
  kill -TERM "$server_pid"
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "the server still runs 10 s after SIGTERM"
  else
    status=0
    wait "$server_pid" || status=$?
    [ "$status" -eq 0 ] || fail "the server exited with $status after SIGTERM: $(cat "$work/server.err")"
  fi
  server_pid=""
fi

# --- The nginx sites: both enabled at once pass nginx -t with no warning ---
# Only the certificates (certbot's, not there yet) are replaced.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=localhost >/dev/null 2>&1
mkdir "$work/nginx"
for site in gabbleton gabbleton-rooms; do
  sed -e "s|/etc/letsencrypt/live/[^/]*/fullchain.pem|$work/cert.pem|" \
    -e "s|/etc/letsencrypt/live/[^/]*/privkey.pem|$work/key.pem|" \
    "$work/tree/usr/share/doc/gabbleton/examples/$site.conf" >"$work/nginx/$site.conf"
done
{
  echo "pid $work/nginx/nginx.pid;"
  echo 'events { worker_connections 64; }'
  echo 'http {'
  echo "  access_log $work/nginx/access.log;"
  echo "  include $work/nginx/gabbleton.conf;"
  echo "  include $work/nginx/gabbleton-rooms.conf;"
  echo '}'
} >"$work/nginx/nginx.conf"
if nginx -t -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx.out" 2>&1; then
  if grep -E '\[(warn|emerg|alert|crit|error)\]' "$work/nginx.out"; then fail "nginx -t warns on the two sites"; fi
else
  cat "$work/nginx.out"
  fail "nginx -t refuses the two sites"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package: $(basename "$deb") holds the binary, units, logrotate file, docs, theme and user," \
  "says $version everywhere, runs headless without Qt; lintian has no error or hardening tag"
