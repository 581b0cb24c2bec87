#!/usr/bin/env bash
# Backup benchmark: `zd-revev backup` and `zd-revev restore` of one data directory, beside
# `tar czf` and `tar xzf` of the same tree at the same gzip level (1) in the same run; then a
# backup taken while a client keeps pushing revisions and uploading blobs to a running server.
#
# The data directory gets a database of BENCH_DB_MB MiB (the server's schema plus a filler
# table of half-random text) and BENCH_BLOB_MB MiB of incompressible blobs (like the media files
# users upload) in the blob store's layout. Rates are the data directory's bytes divided by the
# wall time. The backup synchronises every file it writes to disk and tar does not; the report
# also gives tar followed by `sync` for comparison.
#
# Settings (environment):
#   BENCH_DB_MB        database size in MiB                 (default 1024)
#   BENCH_BLOB_MB      blob bytes in MiB                    (default 2048)
#   BENCH_LOAD_S       seconds of pushes before the backup under load starts (default 5)
#   BENCH_BUILD_DIR    release build directory              (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                  (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
#   TMPDIR             where the data directory, snapshots and archives go (needs about 5x the data)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

DB_MB="${BENCH_DB_MB:-1024}"
BLOB_MB="${BENCH_BLOB_MB:-2048}"
LOAD_S="${BENCH_LOAD_S:-5}"
TARGET_PCT=50

case "$DB_MB$BLOB_MB$LOAD_S" in *[!0-9]*) die "BENCH_DB_MB, BENCH_BLOB_MB and BENCH_LOAD_S must be numbers" ;; esac
for tool in tar gzip sqlite3 python3 curl; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is needed"
done

make_work_dir zd-backup-bench
PUSHER_PID=""
stop_on_exit PUSHER_PID 5
stop_on_exit SERVER_PID 10

build_release

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN {printf "%.1f", bytes / 1048576 / s}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", 100 * a / b}'; }

# --- the data directory --------------------------------------------------------------------------

DATA="$WORK/data"
start_server ZD_REVEV_ALLOW_REGISTRATION=true
stop_pid "$SERVER_PID" 10
SERVER_PID=""

say "filling the database to $DB_MB MiB"
# Rows of 2 KiB: 1 KiB of random bytes as hexadecimal text, so the database compresses about as
# well as text does.
ROWS=$((DB_MB * 512))
sqlite3 "$DATA/zd-revev.sqlite3" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE bench_fill (id INTEGER PRIMARY KEY, body TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO bench_fill (body) SELECT hex(randomblob(1000)) FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL

say "writing $BLOB_MB MiB of blobs"
python3 - "$DATA/blobs" "$BLOB_MB" <<'PY'
import hashlib, os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(7)
written = 0
while written < total:
    size = min(total - written, rng.choice([64 << 10, 256 << 10, 1 << 20, 2 << 20, 4 << 20]))
    data = os.urandom(size)
    sha = hashlib.sha256(data).hexdigest()
    d = os.path.join(root, sha[:2], sha[2:4])
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, sha), "wb") as f:
        f.write(data)
    written += size
PY
sync
DATA_BYTES="$(du -sb --exclude=tmp "$DATA" | cut -f1)"
BLOB_FILES="$(find "$DATA/blobs" -type f | wc -l)"
say "data directory: $DATA_BYTES bytes, $BLOB_FILES blobs"

# --- backup beside tar czf -----------------------------------------------------------------------

# Warm the page cache the same way for both.
cat "$DATA/zd-revev.sqlite3" >/dev/null
find "$DATA/blobs" -type f -exec cat {} + >/dev/null

say "tar czf (gzip -1)"
t0="$(now)"
tar -I 'gzip -1' -cf "$WORK/ref.tar.gz" -C "$DATA" zd-revev.sqlite3 blobs secret.key
t1="$(now)"
sync
t2="$(now)"
TAR_C="$(secs "$t0" "$t1")"
TAR_C_SYNC="$(secs "$t0" "$t2")"

say "zd-revev backup"
t0="$(now)"
ZD_REVEV_DATA_DIR="$DATA" "$EXE" backup --out "$WORK/snapshots" >"$WORK/backup.out" 2>"$WORK/backup.err" ||
    { cat "$WORK/backup.err" >&2; die "backup failed"; }
t1="$(now)"
ZD_C="$(secs "$t0" "$t1")"
cat "$WORK/backup.out" >&2
SNAP="$(sed -n 's/^backup \(.*\) ok: .*/\1/p' "$WORK/backup.out")"
SNAP_BYTES="$(du -sb "$SNAP" | cut -f1)"

say "zd-revev backup verify"
t0="$(now)"
"$EXE" backup verify "$SNAP" >&2
t1="$(now)"
ZD_V="$(secs "$t0" "$t1")"

# --- restore beside tar xzf ----------------------------------------------------------------------

rm -rf "$WORK/data" 2>/dev/null || true
sync
mkdir -p "$WORK/ref-restore"
say "tar xzf"
t0="$(now)"
tar xzf "$WORK/ref.tar.gz" -C "$WORK/ref-restore"
t1="$(now)"
sync
t2="$(now)"
TAR_X="$(secs "$t0" "$t1")"
TAR_X_SYNC="$(secs "$t0" "$t2")"
rm -rf "$WORK/ref-restore" "$WORK/ref.tar.gz"
sync

say "zd-revev restore"
t0="$(now)"
ZD_REVEV_DATA_DIR="$WORK/data" "$EXE" restore --from "$SNAP" >&2 ||
    die "restore failed"
t1="$(now)"
ZD_X="$(secs "$t0" "$t1")"

# --- backup under sustained pushes ---------------------------------------------------------------

start_server ZD_REVEV_ALLOW_REGISTRATION=true
say "pushes and uploads against $ZD_ADDR for ${LOAD_S}s, then a backup while they go on"
python3 - "$ZD_ADDR" "$WORK/pusher.count" "$WORK/pusher.stop" <<'PY' &
import hashlib, http.client, json, os, sys, time
addr, count_path, stop_path = sys.argv[1:4]
host, port = addr.rsplit(":", 1)
conn = http.client.HTTPConnection(host, int(port))
def call(method, path, body=None, token=None, ctype="application/json"):
    headers = {}
    if token: headers["authorization"] = "Bearer " + token
    if body is not None: headers["content-type"] = ctype
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    return r.status, data
s, b = call("POST", "/api/auth/register", json.dumps({"username": "pusher", "password": "pusher-password-1"}))
token = json.loads(b)["access_token"]
s, b = call("POST", "/api/teams", json.dumps({"name": "Load"}), token)
tid = json.loads(b)["id"]
s, b = call("POST", "/api/teams/%s/projects" % tid, json.dumps({"name": "Busy", "snapshot": {}}), token)
pid = json.loads(b)["id"]
rev, pushes, uploads, i = 0, 0, 0, 0
while not os.path.exists(stop_path):
    i += 1
    value = i
    if i % 10 == 0:
        content = b"\x89PNG\r\n\x1a\n" + os.urandom(20000)
        sha = hashlib.sha256(content).hexdigest()
        s, _ = call("PUT", "/api/teams/%s/blobs/%s" % (tid, sha), content, token, "application/octet-stream")
        if s == 200:
            uploads += 1
            value = sha
    ops = [{"op": "set", "path": ["k%d" % (i % 500)], "value": value}]
    s, b = call("POST", "/api/projects/%s/ops" % pid, json.dumps({"client_id": "bench", "base_rev": rev, "ops": ops}), token)
    if s == 200:
        rev = json.loads(b)["rev"]
        pushes += 1
    with open(count_path, "w") as f:
        f.write("%d %d %f\n" % (pushes, uploads, time.time()))
PY
PUSHER_PID=$!
sleep "$LOAD_S"
[ -s "$WORK/pusher.count" ] || die "the pusher made no progress"
read -r P0 U0 _ <"$WORK/pusher.count"
t0="$(now)"
ZD_REVEV_DATA_DIR="$DATA" "$EXE" backup --out "$WORK/under-load" >"$WORK/load.out" 2>"$WORK/load.err" ||
    { cat "$WORK/load.err" >&2; die "backup under load failed"; }
t1="$(now)"
read -r P1 U1 _ <"$WORK/pusher.count"
touch "$WORK/pusher.stop"
wait "$PUSHER_PID" || true
PUSHER_PID=""
ZD_L="$(secs "$t0" "$t1")"
cat "$WORK/load.out" >&2
LOAD_SNAP="$(sed -n 's/^backup \(.*\) ok: .*/\1/p' "$WORK/load.out")"
"$EXE" backup verify "$LOAD_SNAP" >&2 || die "the snapshot taken under load does not verify"
PUSH_RATE="$(awk -v p="$((P1 - P0))" -v s="$ZD_L" 'BEGIN {printf "%.0f", p / s}')"

# --- report --------------------------------------------------------------------------------------

C_PCT="$(pct "$TAR_C" "$ZD_C")"
X_PCT="$(pct "$TAR_X" "$ZD_X")"
cat <<EOF

Backup benchmark ($(machine))
  data directory    $DATA_BYTES bytes: database $DB_MB MiB, $BLOB_FILES blobs ($BLOB_MB MiB); snapshot $SNAP_BYTES bytes
  tar czf (gzip -1) ${TAR_C} s, $(mbps "$DATA_BYTES" "$TAR_C") MiB/s   (with sync ${TAR_C_SYNC} s)
  zd-revev backup   ${ZD_C} s, $(mbps "$DATA_BYTES" "$ZD_C") MiB/s: ${C_PCT} % of tar's rate, target $TARGET_PCT %: $(at_least "$C_PCT" "$TARGET_PCT")
  backup verify     ${ZD_V} s
  tar xzf           ${TAR_X} s, $(mbps "$DATA_BYTES" "$TAR_X") MiB/s   (with sync ${TAR_X_SYNC} s)
  zd-revev restore  ${ZD_X} s, $(mbps "$DATA_BYTES" "$ZD_X") MiB/s: ${X_PCT} % of tar's rate, target $TARGET_PCT %: $(at_least "$X_PCT" "$TARGET_PCT")
  under load        backup finished in ${ZD_L} s and verifies; $((P1 - P0)) pushes ($PUSH_RATE/s) and $((U1 - U0)) uploads meanwhile
EOF
