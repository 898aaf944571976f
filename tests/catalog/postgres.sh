#!/usr/bin/env bash
# A PostgreSQL server of the tests' own, in a scratch directory:
#   postgres.sh start STATE   initdb and start on a free loopback port; STATE
#                             (a file) then holds "DIR URL", or "none" where
#                             Debian's postgresql is not installed
#   postgres.sh halt STATE    stop it, keeping its data
#   postgres.sh resume STATE  start it again on the same port
#   postgres.sh stop STATE    stop it and remove its directory
# As root the server runs as nobody (PostgreSQL refuses root), in a
# directory under /tmp that nobody may write.
set -euo pipefail
cmd=$1 state=$2

bin=
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/pg_ctl" ] && bin=$d
done

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

server_up() {  # dir port
  as_owner "$bin/pg_ctl" -D "$1/data" -l "$1/log" -w -t 60 \
    -o "-p $2 -k $1 -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40" start >/dev/null
}

case $cmd in
  start)
    if [ -z "$bin" ]; then
      echo none >"$state"
      echo "postgres.sh: no PostgreSQL installed (Debian: postgresql); its tests skip" >&2
      exit 0
    fi
    dir=$(mktemp -d /tmp/quarn-pg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U quarn --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    for _ in $(seq 1 20); do
      port=$(( 20000 + RANDOM % 40000 ))
      if server_up "$dir" "$port"; then
        echo "$dir postgresql://quarn@127.0.0.1:$port/postgres" >"$state"
        exit 0
      fi
    done
    cat "$dir/log" >&2 || true
    echo "postgres.sh: no port found to start PostgreSQL on" >&2
    exit 1
    ;;
  halt|resume|stop)
    read -r dir url <"$state" || exit 0
    [ "$dir" = none ] && exit 0
    port=${url##*:}; port=${port%%/*}
    case $cmd in
      halt) as_owner "$bin/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null ;;
      resume) server_up "$dir" "$port" ;;
      stop)
        as_owner "$bin/pg_ctl" -D "$dir/data" -w -t 60 -m immediate stop >/dev/null 2>&1 || true
        rm -rf "$dir" "$state"
        ;;
    esac
    ;;
  *) echo "usage: postgres.sh start|halt|resume|stop STATE" >&2; exit 2 ;;
esac
