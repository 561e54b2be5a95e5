#!/bin/sh
# The TLS servers of the Windows build's SChannel tests, run on the build
# machine around them (a CTest fixture): openssl s_server on 127.0.0.1, one
# speaking TLS 1.2 alone, one TLS 1.0 alone, each serving the files of DIR,
# and one that sends a file and closes without a closing alert.
#
#   tls_servers.sh start DIR   make DIR with the certificates and the served
#                              file, start the servers, list their ports in
#                              DIR/servers.txt ("name port" lines)
#   tls_servers.sh stop DIR    end the servers started there, remove DIR
set -eu

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
action=$1
dir=$2

stop() {
  for pidfile in "$dir"/*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# A server of the files of DIR (-WWW: it answers "GET /<file>" and ends the
# connection with a closing alert).
serve() {
  name=$1
  shift
  openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key -WWW "$@" \
    </dev/null >"$name.out" 2>&1 &
  echo $! >"$name.pid"
}

# A server for one connection: it sends answer.txt once the handshake is
# done, then closes the connection without a closing alert (the end of its
# input) and ends.
serve_once() {
  openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key <answer.txt >closer.out 2>&1 &
  echo $! >closer.pid
}

# Waits (10 s at most) for the server's "ACCEPT 127.0.0.1:<port>" line.
listed_port() {
  name=$1
  tries=0
  while ! grep -q '^ACCEPT ' "$name.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$(cat "$name.pid")" 2>/dev/null; then
      echo "tls_servers.sh: the $name server did not start:" >&2
      cat "$name.out" >&2
      return 1
    fi
    sleep 0.1
  done
  sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$name.out" | head -n 1
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    cd "$dir"
    # The servers' authority, the server's certificate (naming 127.0.0.1 and
    # localhost), and an authority that signed nothing here.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=KvServer test authority" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
      >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile server.ext 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 \
      -subj "/CN=KvServer other authority" 2>/dev/null
    # Several TLS records' worth, so that reads cross record boundaries.
    i=0
    while [ "$i" -lt 8000 ]; do
      echo "answer line $i"
      i=$((i + 1))
    done >answer.txt
    serve tls12 -tls1_2
    serve tls10 -tls1 -cipher DEFAULT:@SECLEVEL=0
    serve_once
    tls12=$(listed_port tls12) && tls10=$(listed_port tls10) && closer=$(listed_port closer) || { stop; exit 1; }
    printf 'tls12 %s\ntls10 %s\ncloser %s\n' "$tls12" "$tls10" "$closer" >servers.txt
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
