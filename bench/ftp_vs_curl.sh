#!/usr/bin/env bash
# Our FTP transport beside curl (one large file up and down) and lftp
# (mirror -R of many small files) on one throwaway vsftpd, with and without
# TLS, in one run. The tools alternate so that drift in the machine's speed
# hits both alike; each case prints the median wall times and our throughput
# as a multiple of the peer's (above 1: faster than the peer).
#
#   sudo bench/ftp_vs_curl.sh [BIG_MIB] [SMALL_FILES] [RUNS]   (defaults 512, 5000, 3)
#
# The row "full profile run" is the built program as a user runs it:
# `tarnwick --cli run NAME` with a profile written by hand in a fresh APPDATA
# (one_way from the local tree to a new folder on the server, otherwise the
# defaults), beside `lftp -e 'mirror -R ...'` into another new folder, both
# with their peak memory. ROWS=run runs that row alone; TARNWICK names another
# build of the program (to compare before and after).
#
# FTP_PROTOCOL_LOG=FILE makes vsftpd log every command to FILE (slower) and
# the "run" row then also prints each tool's commands per file by verb.
#
# Needs root (vsftpd logs in a local user, "twftp", made here if missing, as
# the tests do), vsftpd, curl, lftp and openssl. Over TLS every tool is held
# to TLS 1.2, which our client uses with vsftpd: vsftpd 3.0.3 loses uploads
# over TLS 1.3 ("426 Failure reading network stream") for curl's own tool.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${FTP_BENCH:-build/bench/ftp_bench}
# Times a whole process and reports its peak memory ("wall_s maxrss_kib").
TIMER=${CLOUD_BENCH:-build/bench/cloud_bench}
PROGRAM=${TARNWICK:-build/src/tarnwick}
ROWS=${ROWS:-all}
BIG_MIB=${1:-512}
FILES=${2:-5000}
RUNS=${3:-3}
USER_NAME=twftp
PASSWORD=Tw-ftp-pass1

[ "$(id -u)" -eq 0 ] || { echo "ftp_vs_curl: needs root (vsftpd logs in a local user)" >&2; exit 1; }
for tool in /usr/sbin/vsftpd curl lftp openssl "$BENCH" "$TIMER" "$PROGRAM"; do
    command -v "$tool" >/dev/null || { echo "ftp_vs_curl: $tool is missing" >&2; exit 1; }
done

# In memory where there is room (about 3.5 GiB for 512 MiB), so that the
# disk's write-back does not decide which tool looks faster.
base=${FTP_BENCH_DIR:-/dev/shm}
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
work=$(mktemp -d "$base/ftp-vs-curl-XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export APPDATA="$work/appdata"
# A deleting run moves local files to the freedesktop trash under XDG_DATA_HOME:
# keep that trash in the work folder, not in the user's own.
export XDG_DATA_HOME="$work/xdg-data"
export HOME="$work/home"
export DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=
mkdir -p "$APPDATA" "$XDG_DATA_HOME" "$HOME" "$work/root"

(
    flock 9
    id "$USER_NAME" >/dev/null 2>&1 || useradd -M -d / -s /bin/bash "$USER_NAME"
    echo "$USER_NAME:$PASSWORD" | chpasswd
) 9>/tmp/tarnwick-ftp-user.lock
chown "$USER_NAME" "$work/root"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj "/CN=ftp bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null
export SSL_CERT_FILE="$work/ca.pem"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/empty"
cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
listen_port=$port
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$work/root
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$work/empty
use_localtime=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pam_service_name=vsftpd
xferlog_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
ssl_enable=YES
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$work/server.pem
rsa_private_key_file=$work/server.key
EOF
if [ -n "${FTP_PROTOCOL_LOG:-}" ]; then
    : > "$FTP_PROTOCOL_LOG"
    sed -i 's/^xferlog_enable=NO$/xferlog_enable=YES/' "$work/vsftpd.conf"
    printf 'log_ftp_protocol=YES\nxferlog_std_format=NO\nvsftpd_log_file=%s\n' "$FTP_PROTOCOL_LOG" >> "$work/vsftpd.conf"
fi
/usr/sbin/vsftpd "$work/vsftpd.conf" > "$work/vsftpd.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

url="ftp://127.0.0.1:$port"
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
curl_tls() { if [ "$1" = 1 ]; then echo "--ssl-reqd --tls-max 1.2 --cacert $work/ca.pem"; fi; }
lftp_tls() {
    if [ "$1" = 1 ]; then
        echo "set ssl:ca-file $work/ca.pem; set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:priority NORMAL:-VERS-TLS1.3;"
    else
        echo "set ftp:ssl-allow false;"
    fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # name, file of "ours peer" rows, bytes moved per run (0: show files/s)
    local ours peer
    ours=$(cut -d' ' -f1 "$2" | median); peer=$(cut -d' ' -f2 "$2" | median)
    awk -v n="$1" -v a="$ours" -v b="$peer" -v bytes="$3" 'BEGIN {
        if (bytes > 0) printf "%-34s ours %7.3f s (%6.1f MB/s)  peer %7.3f s (%6.1f MB/s)  ours/peer %4.2fx\n", n, a, bytes / a / 1e6, b, bytes / b / 1e6, b / a
        else printf "%-34s ours %7.3f s  peer %7.3f s  ours/peer %4.2fx\n", n, a, b, b / a }'
}

report_mem() {  # name, file of "ours_s ours_kib peer_s peer_kib" rows
    local ours peer mem_ours mem_peer
    ours=$(cut -d' ' -f1 "$2" | median); peer=$(cut -d' ' -f3 "$2" | median)
    mem_ours=$(cut -d' ' -f2 "$2" | median); mem_peer=$(cut -d' ' -f4 "$2" | median)
    awk -v n="$1" -v a="$ours" -v b="$peer" -v ma="$mem_ours" -v mb="$mem_peer" 'BEGIN {
        printf "%-34s ours %7.3f s  peer %7.3f s  ours/peer %4.2fx   peak ours %6.1f MiB  peer %6.1f MiB\n", n, a, b, b / a, ma / 1024, mb / 1024 }'
}
# A profile "bench" that copies the tree one way into REMOTE, in a fresh data folder.
write_profile() {  # tls remote
    rm -rf "$APPDATA/Tarnwick"
    mkdir -p "$APPDATA/Tarnwick"
    printf '{"profiles": [{"id": "00000000-0000-4000-8000-0000000000f1", "name": "bench",
      "source": {"type": "local", "path": "%s"},
      "targets": [{"type": "ftp", "path": "%s", "cloud_config": {"host": "127.0.0.1", "port": %s,
        "username": "%s", "password": "%s", "tls": %s}}],
      "sync_mode": "one_way"}]}\n' "$work/tree" "$2" "$port" "$USER_NAME" "$PASSWORD" \
        "$([ "$1" = 1 ] && echo true || echo false)" > "$APPDATA/Tarnwick/profiles.json"
}
timed() { "$TIMER" time -- "$@" 2>>"$work/errors.log" </dev/null | tail -n 1; }
run_rows() {  # tls label
    : > "$work/run-times"
    for run in $(seq "$RUNS"); do
        write_profile "$1" "/run-ours-$1-$run"
        ours=$(timed "$PROGRAM" --cli run -- bench)
        peer=$(timed lftp -c "$(lftp_tls "$1") open -u $USER_NAME,$PASSWORD -p $port 127.0.0.1; mirror -R --no-perms $work/tree /run-lftp-$1-$run")
        echo "$ours $peer" >> "$work/run-times"
        diff -rq "$work/tree" "$work/root/run-ours-$1-$run" >/dev/null || echo "WARNING: our tree differs" >&2
        diff -rq "$work/tree" "$work/root/run-lftp-$1-$run" >/dev/null || echo "WARNING: lftp's tree differs" >&2
    done
    report_mem "$2 $FILES files, full profile run" "$work/run-times"
    [ -n "${FTP_PROTOCOL_LOG:-}" ] && commands_per_file "$FTP_PROTOCOL_LOG"
    return 0
}
# Commands per file of each session that wrote a run folder, by verb:
# a session that names /run-ours-* is ours, one that names /run-lftp-* lftp.
commands_per_file() {
    awk -v files="$FILES" '
        match($0, /\[pid [0-9]+\]/) { pid = substr($0, RSTART + 5, RLENGTH - 6) }
        / FTP command: / {
            line = $0; sub(/.*FTP command: Client "[^"]*", "/, "", line); sub(/"$/, "", line)
            verb = line; sub(/ .*/, "", verb); count[pid, verb]++; verbs[verb] = 1
            if (line ~ /run-ours-/) who[pid] = "ours"
            if (line ~ /run-lftp-/) who[pid] = "lftp"
        }
        END {
            for (p in who) {
                total = 0; text = ""
                for (v in verbs) if ((p, v) in count) { total += count[p, v]; text = text sprintf(" %s %.2f", v, count[p, v] / files) }
                printf "  %s session %s: %.2f commands per file:%s\n", who[p], p, total / files, text
            }
        }' "$1"
}

if [ "$ROWS" = run ]; then
    echo "making $FILES small files..."
    "$BENCH" make-tree "$work/tree" "$FILES"
    run_rows 0 "FTP"
    exit 0
fi

echo "making a $BIG_MIB MiB file and $FILES small files..."
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom > "$work/big.bin"
cp "$work/big.bin" "$work/root/big.bin"
chown "$USER_NAME" "$work/root/big.bin"
"$BENCH" make-tree "$work/tree" "$FILES"
bytes=$((BIG_MIB * 1024 * 1024))

for tls in 0 1; do
    label=$([ "$tls" = 1 ] && echo "FTPS" || echo "FTP")
    : > "$work/up"; : > "$work/down"; : > "$work/tree-times"
    for run in $(seq "$RUNS"); do
        rm -f "$work/root/ours-up.bin" "$work/root/curl-up.bin"
        ours=$("$BENCH" up 127.0.0.1 "$port" "$USER_NAME" "$PASSWORD" "$tls" "$work/big.bin" "/ours-up.bin")
        t=$(now); curl -sS $(curl_tls "$tls") -u "$USER_NAME:$PASSWORD" -T "$work/big.bin" "$url/curl-up.bin"
        echo "$ours $(elapsed "$t")" >> "$work/up"
        cmp -s "$work/big.bin" "$work/root/ours-up.bin" || echo "WARNING: our upload differs" >&2

        rm -f "$work/ours-down.bin" "$work/curl-down.bin"
        t=$(now); curl -sS $(curl_tls "$tls") -u "$USER_NAME:$PASSWORD" -o "$work/curl-down.bin" "$url/big.bin"
        theirs=$(elapsed "$t")
        ours=$("$BENCH" down 127.0.0.1 "$port" "$USER_NAME" "$PASSWORD" "$tls" "$work/ours-down.bin" "/big.bin")
        echo "$ours $theirs" >> "$work/down"
        cmp -s "$work/big.bin" "$work/ours-down.bin" || echo "WARNING: our download differs" >&2

        ours=$("$BENCH" sync 127.0.0.1 "$port" "$USER_NAME" "$PASSWORD" "$tls" "$work/tree" "/ours-$tls-$run" 2>/dev/null)
        t=$(now)
        lftp -c "$(lftp_tls "$tls") open -u $USER_NAME,$PASSWORD -p $port 127.0.0.1; mirror -R --no-perms $work/tree /lftp-$tls-$run" >/dev/null
        echo "$ours $(elapsed "$t")" >> "$work/tree-times"
        diff -rq "$work/tree" "$work/root/ours-$tls-$run" >/dev/null || echo "WARNING: our tree differs" >&2
    done
    report "$label upload ${BIG_MIB} MiB (curl -T)" "$work/up" "$bytes"
    report "$label download ${BIG_MIB} MiB (curl)" "$work/down" "$bytes"
    report "$label $FILES files (lftp mirror -R)" "$work/tree-times" 0
    run_rows "$tls" "$label"
done
