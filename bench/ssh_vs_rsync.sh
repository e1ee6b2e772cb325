#!/usr/bin/env bash
# Many small files to an SFTP server: `tarnwick --cli run` with a hand-written
# profile against `rsync -a -e ssh`, in one run, alternating the two so that
# drift in the machine's speed hits both alike. One throwaway OpenSSH sshd on
# 127.0.0.1; the second part goes through tests/transport/ssh/tcp_proxy.py,
# which delays each direction (a link with a round-trip time of 2 × DELAY_MS).
# Prints each case's median wall time, the ratio ours/theirs and the peak
# memory of both (GNU time).
#
# The sparse cases spread their files over some 2,000 folders of a photo
# library's year/month/day shape: the loopback one 10,000 files about five to
# a folder, the delayed one 1,000 files each in a folder of its own, where
# making the folders weighs more than sending the files.
#
#   bench/ssh_vs_rsync.sh [FILES] [PROXY_FILES] [RUNS] [DELAY_MS] [SPARSE_FILES] [SPARSE_PROXY_FILES]
#                         (defaults 10000, 1000, 3, 10, 10000, 1000; 0 files skips a part)
#   bench/ssh_vs_rsync.sh 0 0 3 10          the two sparse cases alone
#   SKIP_BASHRC=1 bench/ssh_vs_rsync.sh ...   remote commands skip ~/.bashrc
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TARNWICK=${TARNWICK:-$ROOT/build/src/tarnwick}
FILES=${1:-10000}
PROXY_FILES=${2:-1000}
RUNS=${3:-3}
DELAY_MS=${4:-10}
SPARSE_FILES=${5:-10000}
SPARSE_PROXY_FILES=${6:-1000}
for tool in rsync /usr/sbin/sshd ssh-keygen python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -x "$TARNWICK" ] || { echo "$TARNWICK is missing (cmake --build build --target tarnwick)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ssh-vs-rsync-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Tarnwick" "$work/sshd" "$work/remote"

# --- the server: its own host key, client key and configuration.
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/client_key"
cp "$work/sshd/client_key.pub" "$work/sshd/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/sshd/host_key
PidFile $work/sshd/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin yes
PubkeyAuthentication yes
AuthorizedKeysFile $work/sshd/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
MaxSessions 10
MaxStartups 100:30:200
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
# SKIP_BASHRC=1: bash does not read the user's ~/.bashrc for the commands
# sshd starts (a nested shell skips it), for both tools alike; a heavy one
# (pyenv's init takes about 0.2 s a command) otherwise weighs on whichever
# tool starts more remote commands.
if [ -n "${SKIP_BASHRC:-}" ]; then
    echo "SetEnv SHLVL=1" >> "$work/sshd/sshd_config"
fi
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd/log" &
pids+=($!)
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
    sleep 0.1
done
user=$(id -un)

# A proxy that delays each direction, on a port it prints first.
start_proxy() {
    local out="$work/proxy.port"
    python3 tests/transport/ssh/tcp_proxy.py "$port" "$DELAY_MS" > "$out" &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$out" ] && break
        sleep 0.1
    done
    proxy_port=$(head -n1 "$out")
}

ssh_cmd() {  # port
    echo "ssh -p $1 -i $work/sshd/client_key -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=no -o LogLevel=ERROR"
}

# The connection and profile files as a user would write them.
write_config() {  # name, port, source, target path
    cat > "$APPDATA/Tarnwick/ssh_connections.json" <<EOF
{"connections": [{"id": "bench", "name": "bench", "hostname": "127.0.0.1", "port": $2,
  "username": "$user", "auth_method": "key", "private_key_path": "$work/sshd/client_key",
  "verify_host_key": false, "max_sftp_channels": 4}]}
EOF
    cat > "$APPDATA/Tarnwick/profiles.json" <<EOF
{"profiles": [{"id": "$1", "name": "$1", "source": {"type": "local", "path": "$3"},
  "targets": [{"type": "ssh", "connection_id": "bench", "path": "$4"}],
  "sync_mode": "one_way", "bandwidth_limit": 0}]}
EOF
}

# 0–16 KiB each, 100 files a folder.
make_tree() {  # dir, count
    python3 - "$1" "$2" <<'EOF'
import os, random, sys
base, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(count):
    d = os.path.join(base, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(0, 16384)))
EOF
}

# year/month/day folders (4 × 12 × `days`); with `own`, each file in a
# folder of its own below its day. 0–16 KiB each.
make_sparse_tree() {  # dir, count, days, own
    python3 - "$1" "$2" "$3" "$4" <<'EOF'
import os, random, sys
base, count, days, own = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
rng = random.Random(11)
leaves = 4 * 12 * days
for i in range(count):
    leaf = i % leaves
    d = os.path.join(base, "%d" % (2019 + leaf // (12 * days)), "%02d" % (1 + leaf // days % 12),
                     "%02d" % (1 + leaf % days))
    if own:
        d = os.path.join(d, "e%05d" % i)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "IMG_%05d.jpg" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(0, 16384)))
EOF
}

timed() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/last.err" || {
    echo "failed: $*" >&2; tail -5 "$work/last.err" >&2; exit 1; }; cat "$work/time"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # name, file of "ours_s ours_kib theirs_s theirs_kib" rows
    local ours theirs mem_ours mem_theirs
    ours=$(cut -d' ' -f1 "$2" | median); theirs=$(cut -d' ' -f3 "$2" | median)
    mem_ours=$(cut -d' ' -f2 "$2" | median); mem_theirs=$(cut -d' ' -f4 "$2" | median)
    awk -v n="$1" -v a="$ours" -v b="$theirs" -v ma="$mem_ours" -v mb="$mem_theirs" \
        'BEGIN { printf "%-40s ours %8.3f s  rsync %8.3f s  ratio %5.2f   peak ours %7.1f MiB  rsync %7.1f MiB\n", n, a, b, a / b, ma / 1024, mb / 1024 }'
}

case_of() {  # label, count, ssh port[, days, own: a sparse tree]
    local label=$1 count=$2 p=$3 src="$work/src-$2${4:+-sparse}"
    if [ -n "${4:-}" ]; then
        [ -d "$src" ] || make_sparse_tree "$src" "$count" "$4" "$5"
        label="$label in $(find "$src" -mindepth 1 -type d | wc -l) folders"
    else
        [ -d "$src" ] || make_tree "$src" "$count"
    fi
    : > "$work/first"; : > "$work/noop"
    for r in $(seq "$RUNS"); do
        rm -rf "$work/remote/ours" "$work/remote/rsync"
        write_config "bench-$count-$r" "$p" "$src" "$work/remote/ours"
        ours=$(timed "$TARNWICK" --cli run "bench-$count-$r")
        theirs=$(timed rsync -a -e "$(ssh_cmd "$p")" "$src/" "127.0.0.1:$work/remote/rsync/")
        echo "$ours $theirs" >> "$work/first"
        ours=$(timed "$TARNWICK" --cli run "bench-$count-$r")
        theirs=$(timed rsync -a -e "$(ssh_cmd "$p")" "$src/" "127.0.0.1:$work/remote/rsync/")
        echo "$ours $theirs" >> "$work/noop"
        got=$(find "$work/remote/ours" -type f | wc -l)
        [ "$got" -eq "$count" ] || { echo "our run left $got of $count files" >&2; exit 1; }
        diff -r "$src" "$work/remote/ours" >/dev/null || { echo "our copy differs" >&2; exit 1; }
    done
    report "$label, first copy" "$work/first"
    report "$label, no-op re-run" "$work/noop"
}

if [ "$FILES" -gt 0 ]; then
    case_of "$FILES small files, loopback" "$FILES" "$port"
fi
if [ "$SPARSE_FILES" -gt 0 ]; then
    case_of "$SPARSE_FILES small files, loopback" "$SPARSE_FILES" "$port" 40 0
fi
if [ "$PROXY_FILES" -gt 0 ] || [ "$SPARSE_PROXY_FILES" -gt 0 ]; then
    start_proxy
fi
if [ "$PROXY_FILES" -gt 0 ]; then
    case_of "$PROXY_FILES small files, $((2 * DELAY_MS)) ms RTT" "$PROXY_FILES" "$proxy_port"
fi
if [ "$SPARSE_PROXY_FILES" -gt 0 ]; then
    case_of "$SPARSE_PROXY_FILES small files, $((2 * DELAY_MS)) ms RTT" "$SPARSE_PROXY_FILES" "$proxy_port" 20 1
fi
