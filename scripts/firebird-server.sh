#!/usr/bin/env bash
# Starts or stops a private Firebird 3 server on the loopback interface, for tests of the remote road.
#   firebird-server.sh start <folder> <port>   -> prints nothing; exit 0 once the server accepts connections
#   firebird-server.sh stop  <folder>
# The server gets its own configuration, security database, lock folder and test user (SYSDBA of its own security
# database, with the random password in <folder>/password), runs as the "firebird" user, listens on 127.0.0.1:<port> only, and is stopped by
# the pid it recorded. Nothing of the system's Firebird installation is changed.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?folder}
pkgroot=/usr/lib/x86_64-linux-gnu/firebird/3.0
[ -d "$pkgroot" ] || pkgroot=$(dirname "$(dirname "$(readlink -f /usr/lib/*/firebird/3.0/plugins/libEngine12.so)")")

case "$cmd" in
start)
  port=${3:?port}
  [ -x /usr/sbin/firebird ] || { echo "firebird-server: /usr/sbin/firebird is not installed" >&2; exit 2; }
  id firebird >/dev/null 2>&1 || { echo "firebird-server: no firebird user" >&2; exit 2; }
  rm -rf "$dir"
  mkdir -p "$dir/root" "$dir/lock" "$dir/data"
  for f in plugins intl firebird.msg plugins.conf UDF; do ln -s "$pkgroot/$f" "$dir/root/$f"; done
  cat > "$dir/root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
ServerMode = Super
CONF
  : > "$dir/root/databases.conf"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c1-20 > "$dir/password"
  chmod 600 "$dir/password"
  export FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/lock"
  unset ISC_USER ISC_PASSWORD
  # The security database, made embedded with the package's own script, then the test user.
  printf "create database '%s' user 'SYSDBA';\ninput '%s';\ncommit;\n" "$dir/security3.fdb" \
    /usr/share/firebird/3.0/security.sql > "$dir/security.sql"
  isql-fb -q -b -i "$dir/security.sql" >/dev/null
  printf "create user SYSDBA password '%s' using plugin Srp;\ncommit;\n" \
    "$(cat "$dir/password")" > "$dir/user.sql"
  isql-fb -q -b -user SYSDBA -i "$dir/user.sql" "$dir/security3.fdb" >/dev/null
  rm -f "$dir/security.sql" "$dir/user.sql"
  chown -R firebird:firebird "$dir"
  chown root:root "$dir/password"
  runuser -u firebird -- env FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/lock" \
    /usr/sbin/firebird > "$dir/server.log" 2>&1 &
  wrapper=$!
  echo "$wrapper" > "$dir/server.pid"
  for _ in $(seq 1 100); do
    child=$(pgrep -P "$wrapper" || true)
    if [ -n "$child" ]; then echo "$child" > "$dir/server.pid"; break; fi
    sleep 0.05
  done
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || { echo "firebird-server: the server stopped: $(cat "$dir/server.log")" >&2; exit 1; }
    sleep 0.1
  done
  echo "firebird-server: no answer on 127.0.0.1:$port" >&2
  kill "$(cat "$dir/server.pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start <folder> <port> | stop <folder>" >&2
  exit 2
  ;;
esac
