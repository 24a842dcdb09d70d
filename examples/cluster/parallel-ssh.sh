#!/bin/bash
# Searches the nonce range [START, END) on several machines with GNU parallel
# over ssh: the range is cut into PARTS contiguous parts (one per login by
# default), and each part is searched by vel-pow-controller on one of the
# machines, one part at a time per machine (the controller uses every core of
# its machine). Every solution is reported (a continuous search).
#
#   parallel-ssh.sh --header HEX --target HEX --start S --end E [--parts N] [--retries N] LOGIN...
#
# LOGIN is anything ssh and parallel's --sshlogin take: host, user@host,
# "N/host" is not needed (one job per machine). vel-pow and vel-pow-controller
# must be on each machine's PATH (the vel-pow package puts them there).
# PARALLEL_SSH chooses the ssh command (for instance "ssh -F my_config").
# --retries goes to each controller (how often it starts a failed grind again).
#
# Standard output: "SOLVED <nonce> <digest>" as solutions arrive, then
# "EXHAUSTED" once every part has been searched; exit status 0.
# Standard error: each controller's notes, prefixed with its part ("a b" and a
# tab), and for each part that failed (a grind killed, a machine lost) a line
# "part [a, b) on LOGIN failed: ..." after its UNSEARCHED lines, which say
# what to search again; exit status 1. Bad arguments: the usage on standard
# error, exit status 2; --help: the usage on standard output, exit status 0.
set -euo pipefail

usage() {  # [status]: 0 for --help, on standard output; else 2, on standard error
  local text="usage: ${0##*/} --header HEX --target HEX --start S --end E [--parts N] [--retries N] LOGIN..."
  if [ "${1:-2}" = 0 ]; then echo "$text"; exit 0; fi
  echo "$text" >&2
  exit 2
}
header= target= start= end= parts= retries=
while [ $# -gt 0 ]; do
  case $1 in
    --header | --target | --start | --end | --parts | --retries)
      [ $# -ge 2 ] || usage
      declare "${1#--}=$2"
      shift 2 ;;
    --help | -h) usage 0 ;;
    --) shift; break ;;
    -*) echo "${0##*/}: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] && [ -n "$header" ] && [ -n "$target" ] && [ -n "$start" ] && [ -n "$end" ] || usage
parts=${parts:-$#}
for n in "$start" "$end" "$parts" ${retries:+"$retries"}; do
  [[ $n =~ ^[0-9]{1,10}$ ]] || { echo "${0##*/}: not a nonce, part or retry count: $n" >&2; exit 2; }
done
if ((start > end || end > 4294967296 || parts < 1)); then
  echo "${0##*/}: need start <= end <= 4294967296 and at least one part" >&2
  exit 2
fi
# Never more parts than nonces, but at least one: an empty range still ends
# with EXHAUSTED.
length=$((end - start))
((parts <= length)) || parts=$((length > 0 ? length : 1))

logins=$(IFS=,; echo "$*")
joblog=$(mktemp)
trap 'rm -f "$joblog"' EXIT

set +e
for ((i = 0; i < parts; i++)); do
  echo "$((start + i * length / parts)) $((start + (i + 1) * length / parts))"
done |
  parallel --sshlogin "$logins" --jobs 1 --colsep ' ' --line-buffer --tagstring '{1} {2}' \
    --joblog "$joblog" \
    vel-pow-controller --header "$header" --target "$target" --start '{1}' --end '{2}' --continuous \
    ${retries:+--retries "$retries"} '</dev/null' |
  awk -F '\t' -v parts="$parts" '
    $2 ~ /^SOLVED / { print $2; fflush(); next }
    $2 == "EXHAUSTED" { done++; next }
    { print > "/dev/stderr" }
    END { if (done == parts) exit 0; exit 1 }'
statuses=("${PIPESTATUS[@]}")
set -e

# The job log: Seq Host Starttime JobRuntime Send Receive Exitval Signal Command.
failed=0
while IFS=$'\t' read -r _ host _ _ _ _ exitval signal command; do
  [ "$exitval" = 0 ] && [ "$signal" = 0 ] && continue
  range=$(echo "$command" | sed -n 's/.*--start \([0-9]*\) --end \([0-9]*\).*/\1, \2/p')
  how="exit status $exitval"
  [ "$signal" = 0 ] || how="ended by signal $signal"
  echo "part [$range) on $host failed: $how" >&2
  failed=1
done < <(tail -n +2 "$joblog")

if [ "$failed" = 0 ] && [ "${statuses[1]}" = 0 ] && [ "${statuses[2]}" = 0 ]; then
  echo EXHAUSTED
  exit 0
fi
exit 1
