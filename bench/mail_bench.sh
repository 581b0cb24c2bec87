#!/usr/bin/env bash
# Mail benchmark (loopback only):
#  (a) drain: BENCH_MAILS mails queued in the outbox are delivered by zd-revev's mail worker into
#      the test sink (tests/support/smtp_sink.py, plain SMTP on 127.0.0.1); then the same messages,
#      as the sink recorded them, are sent again by a plain client (Python smtplib, one connection)
#      into the same sink. Target: the worker reaches at least 50 % of the plain client's rate.
#  (b) digest selection: BENCH_DIGEST_USERS users, each verified and with unread notifications
#      older than ten minutes; the digest's candidate query timed with the sqlite3 shell (target
#      under 1 s), and for context the server's whole first digest pass (every digest queued).
#
# Settings (environment): BENCH_MAILS (1000), BENCH_DIGEST_USERS (100000), BENCH_BUILD_DIR,
# BENCH_BUILD_JOBS, BENCH_SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

MAILS="${BENCH_MAILS:-1000}"
USERS="${BENCH_DIGEST_USERS:-100000}"
PY=/usr/bin/python3
SINK_PID=""

make_work_dir zd-mail-bench
stop_on_exit SERVER_PID 10
stop_on_exit SINK_PID 2
build_release
command -v sqlite3 >/dev/null || die "sqlite3 is missing (scripts/setup.sh --tests installs it)"
"$PY" -c 'import aiosmtpd' 2>/dev/null || die "python3-aiosmtpd is missing (scripts/setup.sh --tests installs it)"

now_s() { date +%s.%N; }
db() { sqlite3 "$WORK/data/zd-revev.sqlite3" "$@"; }

# The schema: one start without mail, then stop.
start_server
stop_pid "$SERVER_PID" 10
SERVER_PID=""

"$PY" "$ROOT/tests/support/smtp_sink.py" --out "$WORK/sink.jsonl" >"$WORK/sink.port" 2>"$WORK/sink.err" &
SINK_PID=$!
for _ in $(seq 100); do grep -q PORT "$WORK/sink.port" 2>/dev/null && break; sleep 0.05; done
SINK_PORT="$(awk '{print $2}' "$WORK/sink.port")"
[ -n "$SINK_PORT" ] || { cat "$WORK/sink.err" >&2; die "the sink did not start"; }

# --- (a) drain -----------------------------------------------------------------------------------
say "queueing $MAILS mails"
db "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $MAILS)
    INSERT INTO mail_outbox (kind, user_id, to_addr, subject, body_text, created_at, next_at)
    SELECT 'verify', 'u' || i, 'user' || i || '@example.org', 'Potvrďte svůj e-mail – Zendrofax Revev',
      'Dobrý den, user' || i || ',' || char(10) || char(10) ||
      'potvrďte prosím svou e-mailovou adresu otevřením odkazu (platí 48 hodin):' || char(10) || char(10) ||
      'http://127.0.0.1/account/verify?token=' || hex(randomblob(32)) || char(10) || char(10) ||
      'Pokud jste si účet nezakládali, zprávu ignorujte.' || char(10) || char(10) || '--' || char(10) ||
      'Zendrofax Revev · http://127.0.0.1' || char(10) || 'Tento e-mail byl odeslán automaticky.',
      CAST(strftime('%s', 'now') AS INTEGER) * 1000, 0 FROM n;"

T0="$(now_s)"
start_server ZD_REVEV_SMTP_HOST=127.0.0.1 ZD_REVEV_SMTP_PORT="$SINK_PORT" ZD_REVEV_SMTP_TLS=none
T_LISTEN="$(now_s)"
for _ in $(seq 1500); do
    [ "$(db "SELECT COUNT(*) FROM mail_outbox WHERE sent_at IS NOT NULL")" -ge "$MAILS" ] && break
    sleep 0.02
done
T1="$(now_s)"
SENT="$(db "SELECT COUNT(*) FROM mail_outbox WHERE sent_at IS NOT NULL")"
[ "$SENT" -ge "$MAILS" ] || { tail -n 20 "$WORK/server.err" >&2; db "SELECT id, attempts, last_error FROM mail_outbox LIMIT 3" >&2; die "only $SENT of $MAILS mails delivered"; }
SPAN_MS="$(db "SELECT MAX(sent_at) - MIN(sent_at) FROM mail_outbox")"
stop_pid "$SERVER_PID" 10
SERVER_PID=""

# The same messages again, from the sink's record, by a plain client over one connection.
PLAIN_S="$("$PY" - "$WORK/sink.jsonl" "$SINK_PORT" "$MAILS" <<'EOF'
import base64, json, smtplib, sys, time
path, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
msgs = [json.loads(l) for l in open(path, encoding="utf-8")][:n]
s = smtplib.SMTP("127.0.0.1", port)
s.ehlo()
t = time.perf_counter()
for m in msgs:
    s.sendmail(m["mail_from"], m["rcpt_tos"], base64.b64decode(m["raw"]))
dt = time.perf_counter() - t
s.quit()
print(f"{dt:.4f}")
EOF
)"
DRAIN_S="$(awk -v a="$T_LISTEN" -v b="$T1" 'BEGIN {printf "%.4f", b - a}')"
WORKER_RATE="$(awk -v n="$MAILS" -v s="$DRAIN_S" 'BEGIN {printf "%.0f", n / s}')"
SPAN_RATE="$(awk -v n="$MAILS" -v ms="$SPAN_MS" 'BEGIN {printf "%.0f", (n - 1) * 1000 / (ms > 0 ? ms : 1)}')"
PLAIN_RATE="$(awk -v n="$MAILS" -v s="$PLAIN_S" 'BEGIN {printf "%.0f", n / s}')"
RATIO="$(awk -v a="$SPAN_RATE" -v b="$PLAIN_RATE" 'BEGIN {printf "%.1f", 100 * a / b}')"

# --- (b) digest selection ------------------------------------------------------------------------
say "creating $USERS users with unread notifications"
db "DELETE FROM mail_outbox;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $USERS)
    INSERT INTO users (id, username, display_name, email, pw_hash, created_at, email_verified_at)
    SELECT 'u' || i, 'user' || i, 'User ' || i, 'user' || i || '@example.org', 'x', 1, 1 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $USERS * 3)
    INSERT INTO notifications (id, user_id, kind, actor_id, title, excerpt, created_at)
    SELECT 'n' || i, 'u' || (1 + i % $USERS), 'reply', 'u' || (1 + (i + 1) % $USERS), 'Board', 'hello there', 1000 + i
    FROM n;"
NOW_MS="$(($(date +%s) * 1000))"
SELECT_SQL="SELECT u.id, u.username, u.email, COALESCE(s.email_digest, 'daily'), COALESCE(s.locale, 'en'),
  COALESCE(s.last_digest_at, 0) FROM users u LEFT JOIN user_settings s ON s.user_id = u.id
  WHERE u.email IS NOT NULL AND u.email_verified_at IS NOT NULL AND u.disabled = 0 AND u.deleted_at IS NULL
  AND EXISTS (SELECT 1 FROM notifications n WHERE n.user_id = u.id AND n.read_at IS NULL
  AND n.emailed_at IS NULL AND n.created_at <= $((NOW_MS - 600000)))"
SELECT_TIMES=()
for _ in 1 2 3; do
    t="$( { printf '.timer on\n.output /dev/null\n%s;\n' "$SELECT_SQL" | sqlite3 "$WORK/data/zd-revev.sqlite3"; } 2>&1 |
        awk '/^Run Time/ {print $4}')"
    SELECT_TIMES+=("$t")
done
SELECT_S="$(printf '%s\n' "${SELECT_TIMES[@]}" | median 4)"
ROWS="$(db "SELECT COUNT(*) FROM ($SELECT_SQL)")"

# Context: the server's whole first digest pass (queues every digest, marks every notification).
T2="$(now_s)"
start_server ZD_REVEV_SMTP_HOST=127.0.0.1 ZD_REVEV_SMTP_PORT=9 ZD_REVEV_SMTP_TLS=none
for _ in $(seq 30000); do
    [ "$(db "SELECT COUNT(*) FROM user_settings WHERE last_digest_at IS NOT NULL")" -ge "$USERS" ] && break
    sleep 0.05
done
T3="$(now_s)"
QUEUED="$(db "SELECT COUNT(*) FROM mail_outbox WHERE kind = 'digest'")"
PASS_S="$(awk -v a="$T2" -v b="$T3" 'BEGIN {printf "%.2f", b - a}')"

cat <<EOF

Mail benchmark ($(machine); load average $(cut -d' ' -f1-3 /proc/loadavg))
(a) $MAILS mails, plain SMTP into the sink on 127.0.0.1
    zd-revev worker      : first to last delivery ${SPAN_MS} ms, ${SPAN_RATE} mails/s
                           (from the listening line to the last mark: ${DRAIN_S} s, ${WORKER_RATE} mails/s)
    plain client         : ${PLAIN_S} s, ${PLAIN_RATE} mails/s (smtplib, one connection)
    ratio                : ${RATIO} % of the plain client: target $(at_least "$RATIO" 50) (>= 50 %)
(b) digest, $USERS users with 3 unread notifications each
    candidate query      : median ${SELECT_S} s over 3 runs (${SELECT_TIMES[*]}), ${ROWS} rows: target $(awk -v s="$SELECT_S" 'BEGIN {print (s < 1) ? "met" : "MISSED"}') (< 1 s)
    whole first pass     : ${PASS_S} s including start-up, ${QUEUED} digests queued (context)
EOF
